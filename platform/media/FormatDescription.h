#pragma once

#include "platform/media/AttachmentMap.h"
#include "platform/media/MediaStatus.h"
#include "platform/media/SPSInfo.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qv::media {

class PixelBuffer;

// Describes a video stream: its codec type (a compressed codec such as 'avc1'/'hvc1', or a
// pixel format for uncompressed pictures), its dimensions and its extensions (colour
// description and the like). For compressed video it also carries the parameter sets and
// their decoder configuration record. Immutable; shared by reference (Ptr).
class FormatDescription {
public:
    using Ptr = std::shared_ptr<const FormatDescription>;
    using ParameterSets = std::span<const std::span<const uint8_t>>;

    // H.264 from its parameter sets (each a NAL unit with its header byte, no start code):
    // SPS units then PPS units, at least one of each. The dimensions are those of the first
    // SPS with its frame cropping applied. `nalUnitHeaderLength` (1, 2 or 4) is the size of
    // the length field before each NAL unit of the samples. formatDescriptionInvalidParameter
    // if a set is empty, of another kind, or does not parse.
    static Result<Ptr> createFromH264ParameterSets(ParameterSets sets, int nalUnitHeaderLength);

    // HEVC from VPS, SPS and PPS units (at least one of each, any order), likewise; the
    // dimensions come from the first SPS with its conformance window applied.
    static Result<Ptr> createFromHEVCParameterSets(ParameterSets sets, int nalUnitHeaderLength,
                                                   const AttachmentMap& extensions = {});

    // Uncompressed video of the given pixel format and size.
    static Result<Ptr> createVideo(uint32_t codecType, int width, int height,
                                   const AttachmentMap& extensions = {});

    // The description of an image buffer: its pixel format and size, and those of its
    // attachments whose keys are in extensionKeysCommonWithImageBuffers().
    static Result<Ptr> createForImageBuffer(const PixelBuffer& buffer);

    // Keys that a format description shares with image buffers' attachments.
    static const std::vector<std::string>& extensionKeysCommonWithImageBuffers();

    uint32_t codecType() const { return codecType_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const AttachmentMap& extensions() const { return extensions_; }

    // Compressed video only (else empty / 0 / nothing).
    const std::vector<std::vector<uint8_t>>& parameterSets() const { return parameterSets_; }
    int nalUnitHeaderLength() const { return nalUnitHeaderLength_; }
    // 'avcC' or 'hvcC' record of the parameter sets (for decoders reading length-prefixed units).
    const std::vector<uint8_t>& decoderConfigurationRecord() const { return configurationRecord_; }

    // True if the buffer has this description's pixel format and size, and for every shared
    // extension key the same value (or neither has one).
    bool matchesImageBuffer(const PixelBuffer& buffer) const;

    friend bool operator==(const FormatDescription& a, const FormatDescription& b);

private:
    FormatDescription() = default;

    // Compressed video of checked parameter sets, their record and the first SPS's facts.
    static Ptr compressed(uint32_t codecType, ParameterSets sets, int nalUnitHeaderLength,
                          std::vector<uint8_t> record, const SPSInfo& info, const AttachmentMap& extensions);

    uint32_t codecType_ = 0;
    int width_ = 0;
    int height_ = 0;
    AttachmentMap extensions_;
    std::vector<std::vector<uint8_t>> parameterSets_;
    int nalUnitHeaderLength_ = 0;
    std::vector<uint8_t> configurationRecord_;
};

} // namespace qv::media
