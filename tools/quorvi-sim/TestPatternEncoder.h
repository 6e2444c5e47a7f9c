#pragma once

#include "platform/sys/Result.h"
#include "tools/quorvi-sim/TestPatternPicture.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::sim {

// Encodes a moving test pattern (see TestPatternPicture) with libx264 or libx265 into the
// Annex B byte streams a phone application sends: one parameter-set message (VPS/SPS/PPS)
// and one access unit per frame, in frame order, without B-frames or look-ahead. Frame n's
// access unit carries frame n's picture. (libx265 with several slices runs one frame ahead
// internally; that is invisible except for requestKeyframe, below.)
//
// Not thread-safe: use one encoder from one thread at a time.
class TestPatternEncoder {
public:
    enum class Codec { h264, hevc };

    // How NAL units are separated in the output.
    enum class StartCodes {
        fourByte,  // 00 00 00 01 before every unit
        threeByte, // 00 00 01 before every unit
        mixed,     // alternating: four bytes before the first unit of a message, then three and four
    };

    struct Options {
        Codec codec = Codec::h264;
        int width = 320;
        int height = 240;
        int framesPerSecond = 30;
        // Frames from one key frame to the next; 0 = only the first frame and requested ones.
        int keyframeInterval = 60;
        // Quantiser (both codecs); 20 gives well over 40 dB PSNR on the pattern.
        int qp = 20;
        // Slices per picture (several slices are coded as separate NAL units).
        int slices = 1;
        // HEVC: wavefront rows (entropy coding synchronised row by row, which decoders can
        // run in parallel; libx265's default). H.264 has none.
        bool wavefront = true;
        // Average bit rate in kbit/s (constrained to it over a second, as a phone's encoder
        // is); 0 codes every picture at `qp` instead.
        int bitrateKbps = 0;
        StartCodes startCodes = StartCodes::fourByte;
        // An access unit delimiter first in every access unit.
        bool accessUnitDelimiters = false;
        // A user-data SEI unit (carrying the frame number) before the slices of every access unit.
        bool sei = false;
        // Encoder threads; 1 keeps output deterministic and the machine free for the decoder.
        int threads = 1;
        // Picture content; `detailed` adds moving noise-like texture, `camera` fine detail that
        // moves and fresh noise in every picture, as a phone's camera gives (realistic bit
        // rates for benchmarks); `simple` is flat bars, a moving box and the counter.
        TestPatternPicture::Content content = TestPatternPicture::Content::simple;
    };

    struct AccessUnit {
        std::vector<uint8_t> bytes; // Annex B
        uint32_t timestampMs = 0;   // frameIndex * 1000 / framesPerSecond
        int64_t frameIndex = 0;
        bool keyframe = false; // IDR (H.264) / IDR or other random-access picture (HEVC)
    };

    // Opens the encoder; an error text when the codec is unavailable or the options are bad
    // (sizes must be even and between 16 and 8192, rate 1..240, slices 1..16, bit rate
    // 0..400000 kbit/s).
    static sys::Result<std::unique_ptr<TestPatternEncoder>> create(const Options& options);
    ~TestPatternEncoder();
    TestPatternEncoder(const TestPatternEncoder&) = delete;
    TestPatternEncoder& operator=(const TestPatternEncoder&) = delete;

    const Options& options() const { return options_; }
    bool isHEVC() const { return options_.codec == Codec::hevc; }

    // The parameter sets as one Annex B message (H.264: SPS, PPS; HEVC: VPS, SPS, PPS), with
    // the configured start codes. Phone protocol message type 2 (H.264) or 5 (HEVC).
    const std::vector<uint8_t>& parameterSets() const { return parameterSets_; }

    // The next frame's access unit (frame numbers start at 0; the first is a key frame).
    // An error text if the encoder fails.
    sys::Result<AccessUnit> encodeNext();

    // Makes the next frame handed to the encoder an IDR key frame: the next access unit, or
    // with libx265 and several slices the one after it.
    void requestKeyframe() { keyframeRequested_ = true; }

    // The crop of the pattern the next pictures show (zoom 1: the whole pattern); see
    // TestPatternPicture::cropped.
    void setFraming(double zoom, double cx, double cy);

    // Index of the frame the next encodeNext() returns.
    int64_t nextFrameIndex() const { return nextFrame_; }

    // The source picture of frame `frameIndex` with the current framing, as encoded (for
    // quality checks).
    TestPatternPicture sourcePicture(int64_t frameIndex) const;

private:
    struct State;
    explicit TestPatternEncoder(const Options& options);
    sys::Result<void> feedNextPicture();
    std::vector<uint8_t> rewrite(const std::vector<std::vector<uint8_t>>& units, bool accessUnit,
                                 int64_t frameIndex) const;

    Options options_;
    std::unique_ptr<State> state_;
    std::vector<uint8_t> parameterSets_;
    std::deque<AccessUnit> ready_;
    int64_t nextFrame_ = 0; // next access unit to return
    int64_t nextInput_ = 0; // next picture to hand to the encoder
    bool keyframeRequested_ = false;
    double framingZoom_ = 1.0;
    double framingX_ = 0.5;
    double framingY_ = 0.5;
};

} // namespace qv::sim
