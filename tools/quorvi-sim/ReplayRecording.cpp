/*
 * Builds replayable frame sequences in two ways: by running the test-pattern encoder, or by
 * cutting an Annex B file into pictures. Both fill a private, still mutable object with one buffer
 * of parameter sets and a list of access units, and hand it out as a pointer to const once it is
 * complete. A failure on the way returns an error and drops the partial object. matches() later
 * compares requested options with those the recording was made from.
 */
#include "tools/quorvi-sim/ReplayRecording.h"

#include "app/video/AnnexB.h"
#include "platform/media/NalUnitKind.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace qv::sim {

sys::Result<std::shared_ptr<const ReplayRecording>>
ReplayRecording::record(const TestPatternEncoder::Options& options, int frames) {
    auto created = TestPatternEncoder::create(options);
    if (!created) return sys::Failure(created.error());
    auto& encoder = *created.value();
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<ReplayRecording> r(new ReplayRecording);
    r->options_ = options;
    r->parameterSets_ = encoder.parameterSets();
    // Zero or a negative count still encodes one frame, so a successful recording is never empty.
    for (int i = 0; i < std::max(1, frames); ++i) {
        auto encoded = encoder.encodeNext();
        if (!encoded) return sys::Failure(encoded.error());
        r->units_.push_back(std::move(encoded).value());
    }
    return std::shared_ptr<const ReplayRecording>(std::move(r));
}

namespace {
constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
} // namespace

sys::Result<std::shared_ptr<const ReplayRecording>>
ReplayRecording::load(const std::string& path, TestPatternEncoder::Codec codec, int framesPerSecond) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return sys::Failure("cannot open " + path);
    const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return sys::Failure("cannot read " + path);
    const bool hevc = codec == TestPatternEncoder::Codec::hevc;
    // At least 1, because the timestamps below divide by it.
    const int rate = std::max(1, framesPerSecond);

    std::shared_ptr<ReplayRecording> r(new ReplayRecording);
    r->loaded_ = true;
    r->options_.codec = codec;
    r->options_.framesPerSecond = rate;
    std::vector<int> setTypes; // parameter-set types already kept
    // Puts a four-byte start code before each unit, whatever length the file used.
    auto append = [](std::vector<uint8_t>& to, std::span<const uint8_t> unit) {
        to.insert(to.end(), std::begin(kStartCode), std::end(kStartCode));
        to.insert(to.end(), unit.begin(), unit.end());
    };
    for (const auto unit : video::AnnexB::split(stream)) {
        // The first-slice test below reads unit[2] for HEVC and unit[1] for H.264, so shorter
        // units are skipped.
        if (unit.size() < (hevc ? 3u : 2u)) continue;
        // The type is six bits above the lowest in HEVC (0x40 gives 32, a VPS) and the low five
        // bits in H.264 (0x67 gives 7, an SPS).
        const int type = hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f;
        const bool parameterSet = hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
        if (parameterSet) {
            // Only the first of each kind (encoders repeat them before key frames): a stream
            // that changes its parameters midway cannot be replayed from one set.
            if (std::find(setTypes.begin(), setTypes.end(), type) == setTypes.end()) {
                setTypes.push_back(type);
                append(r->parameterSets_, unit);
            }
            continue;
        }
        const media::NalUnitKind kind = media::nalUnitKind(unit[0], hevc);
        if (kind == media::NalUnitKind::other) continue; // delimiters, SEI, filler, end of sequence
        // A picture's first slice: first_mb_in_slice = 0 (ue(v) "1") after the one-byte H.264
        // header; first_slice_segment_in_pic_flag after the two-byte HEVC header.
        const bool first = hevc ? (unit[2] & 0x80) != 0 : (unit[1] & 0x80) != 0;
        // The empty check opens a picture even when the stream starts mid-picture, so back() below
        // is valid.
        if (first || r->units_.empty()) {
            TestPatternEncoder::AccessUnit au;
            au.frameIndex = int64_t(r->units_.size());
            // Computed from the index, so rounding does not add up: at 30 frames per second,
            // frames 1, 2 and 30 get 33, 66 and 1000 ms.
            au.timestampMs = uint32_t(au.frameIndex * 1000 / rate);
            au.keyframe = kind == media::NalUnitKind::randomAccess;
            r->units_.push_back(std::move(au));
        }
        append(r->units_.back().bytes, unit);
    }
    // setTypes holds no duplicates, so its size alone shows that every kind was found.
    if (setTypes.size() < (hevc ? 3u : 2u))
        return sys::Failure(path + " holds no " + (hevc ? "HEVC VPS, SPS and PPS" : "H.264 SPS and PPS"));
    if (r->units_.empty()) return sys::Failure(path + " holds no pictures");
    if (!r->units_.front().keyframe)
        return sys::Failure(path + " does not begin with a random-access picture");
    return std::shared_ptr<const ReplayRecording>(std::move(r));
}

bool ReplayRecording::matches(const TestPatternEncoder::Options& o) const {
    // A loaded recording's options_ carry just codec and rate; its size was never read from the
    // stream, so comparing would mislead.
    if (loaded_) return true;
    return o.codec == options_.codec && o.width == options_.width && o.height == options_.height &&
           o.framesPerSecond == options_.framesPerSecond && o.keyframeInterval == options_.keyframeInterval &&
           o.content == options_.content && o.bitrateKbps == options_.bitrateKbps &&
           o.wavefront == options_.wavefront && o.slices == options_.slices && o.qp == options_.qp;
}

} // namespace qv::sim
