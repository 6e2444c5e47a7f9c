/*
 * Builds immutable-style descriptions of video formats, either from H.264 or HEVC parameter sets
 * or from a plain codec type and size, and compares them with each other and with pixel buffers.
 * The parameter-set paths sort the units by NAL type, take the picture size from the first SPS,
 * build a configuration record and then fill the object through one shared helper. Descriptions of
 * uncompressed pictures use the buffer's pixel format as codec type and copy a fixed list of its
 * attachments, the same list that is later used to match buffers.
 */
#include "platform/media/FormatDescription.h"

#include "platform/media/CodecConfigurationRecord.h"
#include "platform/media/FourCC.h"
#include "platform/media/H264SPSParser.h"
#include "platform/media/HEVCSPSParser.h"
#include "platform/media/PixelBuffer.h"

#include <algorithm>

namespace qv::media {

namespace {

// Three is refused although it lies within the range: NAL unit length fields are one, two or four
// bytes wide.
bool validLengthSize(int n) {
    return n == 1 || n == 2 || n == 4;
}

using Units = std::vector<std::vector<uint8_t>>;

} // namespace

// Creation from a buffer and matching against one both walk this list, so a key added here takes
// part in both at once. The list is built on the first call, and the reference stays good for
// later callers.
const std::vector<std::string>& FormatDescription::extensionKeysCommonWithImageBuffers() {
    static const std::vector<std::string> keys{std::string(attachment::colorPrimaries),
                                               std::string(attachment::transferFunction),
                                               std::string(attachment::yCbCrMatrix),
                                               std::string(attachment::chromaLocationTopField),
                                               std::string(attachment::chromaLocationBottomField),
                                               std::string(attachment::pixelAspectRatio),
                                               std::string(attachment::cleanAperture),
                                               std::string(attachment::fieldCount),
                                               std::string(attachment::gammaLevel)};
    return keys;
}

// Checks nothing itself: callers must have validated the sets and the length size and parsed
// `info` first. The sets keep the caller's order, while the record was built from them grouped by
// type.
FormatDescription::Ptr FormatDescription::compressed(uint32_t codecType, ParameterSets sets,
                                                     int nalUnitHeaderLength, std::vector<uint8_t> record,
                                                     const SPSInfo& info, const AttachmentMap& extensions) {
    std::shared_ptr<FormatDescription> d(new FormatDescription());
    d->codecType_ = codecType;
    d->width_ = info.width;
    d->height_ = info.height;
    d->extensions_ = extensions;
    for (auto set : sets)
        d->parameterSets_.emplace_back(set.begin(), set.end());
    d->nalUnitHeaderLength_ = nalUnitHeaderLength;
    d->configurationRecord_ = std::move(record);
    return Ptr(std::move(d));
}

Result<FormatDescription::Ptr>
FormatDescription::createFromH264ParameterSets(ParameterSets sets, int nalUnitHeaderLength) {
    if (!validLengthSize(nalUnitHeaderLength)) return sys::Failure(status::formatDescriptionInvalidParameter);
    Units sps, pps;
    for (auto set : sets) {
        // Must come before the header byte is read, since an empty set has no `set[0]`.
        if (set.empty()) return sys::Failure(status::formatDescriptionInvalidParameter);
        // The low five bits hold the NAL type: 0x67 & 0x1F gives 7 (SPS), 0x68 gives 8 (PPS). Any
        // other type fails the whole call rather than being skipped.
        const int type = set[0] & 0x1F;
        if (type == 7)
            sps.emplace_back(set.begin(), set.end());
        else if (type == 8)
            pps.emplace_back(set.begin(), set.end());
        else
            return sys::Failure(status::formatDescriptionInvalidParameter);
    }
    if (sps.empty() || pps.empty()) return sys::Failure(status::formatDescriptionInvalidParameter);
    // Only the first SPS decides the size; further ones are stored without being parsed here.
    auto info = H264SPSParser::parse(sps.front());
    if (!info) return sys::Failure(status::formatDescriptionInvalidParameter);
    auto record = CodecConfigurationRecord::avcC(sps, pps, *info, nalUnitHeaderLength);
    if (!record) return sys::Failure(status::formatDescriptionInvalidParameter);

    return compressed(kCodecTypeH264, sets, nalUnitHeaderLength, std::move(*record), *info, {});
}

Result<FormatDescription::Ptr>
FormatDescription::createFromHEVCParameterSets(ParameterSets sets, int nalUnitHeaderLength,
                                               const AttachmentMap& extensions) {
    if (!validLengthSize(nalUnitHeaderLength)) return sys::Failure(status::formatDescriptionInvalidParameter);
    Units vps, sps, pps;
    for (auto set : sets) {
        // HEVC NAL headers are two bytes long, so anything shorter cannot be a unit.
        if (set.size() < 2) return sys::Failure(status::formatDescriptionInvalidParameter);
        // The type sits in bits 1 to 6 of the first byte: 0x40 gives 32 (VPS), 0x42 gives 33
        // (SPS), 0x44 gives 34 (PPS).
        const int type = (set[0] >> 1) & 0x3F;
        if (type == 32)
            vps.emplace_back(set.begin(), set.end());
        else if (type == 33)
            sps.emplace_back(set.begin(), set.end());
        else if (type == 34)
            pps.emplace_back(set.begin(), set.end());
        else
            return sys::Failure(status::formatDescriptionInvalidParameter);
    }
    if (vps.empty() || sps.empty() || pps.empty()) return sys::Failure(status::formatDescriptionInvalidParameter);
    auto info = HEVCSPSParser::parse(sps.front());
    if (!info) return sys::Failure(status::formatDescriptionInvalidParameter);
    auto record = CodecConfigurationRecord::hvcC(vps, sps, pps, *info, nalUnitHeaderLength);
    if (!record) return sys::Failure(status::formatDescriptionInvalidParameter);

    return compressed(kCodecTypeHEVC, sets, nalUnitHeaderLength, std::move(*record), *info, extensions);
}

Result<FormatDescription::Ptr>
FormatDescription::createVideo(uint32_t codecType, int width, int height, const AttachmentMap& extensions) {
    if (width <= 0 || height <= 0 || codecType == 0) return sys::Failure(status::formatDescriptionInvalidParameter);
    std::shared_ptr<FormatDescription> d(new FormatDescription());
    d->codecType_ = codecType;
    d->width_ = width;
    d->height_ = height;
    d->extensions_ = extensions;
    return Ptr(std::move(d));
}

// Keys the buffer lacks stay absent from the extensions, which matching later relies on.
Result<FormatDescription::Ptr>
FormatDescription::createForImageBuffer(const PixelBuffer& buffer) {
    AttachmentMap extensions;
    buffer.readAttachments([&](const AttachmentMap& attachments) {
        for (const auto& key : extensionKeysCommonWithImageBuffers())
            if (auto v = attachments.get(key)) extensions.set(key, *v);
    });
    return createVideo(buffer.pixelFormat(), buffer.width(), buffer.height(), extensions);
}

bool FormatDescription::matchesImageBuffer(const PixelBuffer& buffer) const {
    if (buffer.pixelFormat() != codecType_ || buffer.width() != width_ || buffer.height() != height_)
        return false;
    return buffer.readAttachments([&](const AttachmentMap& attachments) {
        // A key missing on both sides counts as equal, one missing on a single side as a
        // difference. Attachments outside the list are ignored.
        for (const auto& key : extensionKeysCommonWithImageBuffers())
            if (attachments.get(key) != extensions_.get(key)) return false;
        return true;
    });
}

// Stricter than buffer matching: all extensions count, and so does the order of the parameter
// sets. The configuration record is left out because it is derived from the sets and length size
// compared here.
bool operator==(const FormatDescription& a, const FormatDescription& b) {
    return a.codecType_ == b.codecType_ && a.width_ == b.width_ && a.height_ == b.height_ &&
           a.extensions_ == b.extensions_ && a.parameterSets_ == b.parameterSets_ &&
           a.nalUnitHeaderLength_ == b.nalUnitHeaderLength_;
}

} // namespace qv::media
