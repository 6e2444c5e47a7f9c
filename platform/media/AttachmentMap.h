#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::media {

using AttachmentValue = std::variant<std::string, int64_t, double, bool>;

// Whether an attachment travels on to buffers derived from this one (copies, sample buffers).
enum class AttachmentMode { shouldNotPropagate, shouldPropagate };

// Well-known keys and values (colour description of an image).
namespace attachment {
inline constexpr std::string_view colorPrimaries = "ColorPrimaries";
inline constexpr std::string_view transferFunction = "TransferFunction";
inline constexpr std::string_view yCbCrMatrix = "YCbCrMatrix";
inline constexpr std::string_view chromaLocationTopField = "ChromaLocationTopField";
inline constexpr std::string_view chromaLocationBottomField = "ChromaLocationBottomField";
inline constexpr std::string_view pixelAspectRatio = "PixelAspectRatio";
inline constexpr std::string_view cleanAperture = "CleanAperture";
inline constexpr std::string_view fieldCount = "FieldCount";
inline constexpr std::string_view gammaLevel = "GammaLevel";

inline constexpr std::string_view itu_R_709_2 = "ITU_R_709_2"; // primaries, transfer, matrix
inline constexpr std::string_view itu_R_601_4 = "ITU_R_601_4"; // matrix
inline constexpr std::string_view smpte_C = "SMPTE_C";         // primaries
inline constexpr std::string_view ebu_3213 = "EBU_3213";       // primaries
inline constexpr std::string_view itu_R_2020 = "ITU_R_2020";   // primaries, transfer, matrix
inline constexpr std::string_view smpte_ST_2084_PQ = "SMPTE_ST_2084_PQ";
inline constexpr std::string_view itu_R_2100_HLG = "ITU_R_2100_HLG";
} // namespace attachment

// A small string-keyed map of attachments in insertion order. Plain value type; not
// synchronised (PixelBuffer guards its own).
class AttachmentMap {
public:
    struct Entry {
        std::string key;
        AttachmentValue value;
        AttachmentMode mode = AttachmentMode::shouldPropagate;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Adds or replaces.
    void set(std::string_view key, AttachmentValue value,
             AttachmentMode mode = AttachmentMode::shouldPropagate);
    std::optional<AttachmentValue> get(std::string_view key) const;
    std::optional<AttachmentMode> mode(std::string_view key) const;
    // The value if it is a string.
    std::optional<std::string> getString(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // True if it was present.
    bool remove(std::string_view key);
    void clear() { entries_.clear(); }

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }

    // Only the attachments with the given mode.
    AttachmentMap withMode(AttachmentMode mode) const;

    friend bool operator==(const AttachmentMap&, const AttachmentMap&) = default;

private:
    const Entry* find(std::string_view key) const;
    std::vector<Entry> entries_;
};

} // namespace qv::media
