// libFuzzer target: random configuration messages and access units into a VideoDecoder, plus
// the parameter-set parsers directly. Valid H.264 and HEVC parameter sets (made once with the
// test-pattern encoder) can be chosen and mutated by the input, so random access units reach
// real decoding sessions.
//
// Build (clang):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DQUORVI_SANITIZE=ON -DQUORVI_FUZZ=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
//   ninja -C build-fuzz VideoDecoderFuzzer && build-fuzz/bin/VideoDecoderFuzzer -max_total_time=300

#include "app/video/AnnexB.h"
#include "app/video/VideoDecoder.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/log/LogSinks.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/H264SPSParser.h"
#include "platform/media/HEVCSPSParser.h"
#include "tools/quorvi-sim/TestPatternEncoder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Seeds {
    Bytes h264Config, hevcConfig;
    std::vector<Bytes> h264Units, hevcUnits;
};

const Seeds& seeds() {
    static const Seeds s = [] {
        Seeds out;
        for (bool hevc : {false, true}) {
            qv::sim::TestPatternEncoder::Options o;
            o.codec =
                hevc ? qv::sim::TestPatternEncoder::Codec::hevc : qv::sim::TestPatternEncoder::Codec::h264;
            o.width = 96;
            o.height = 64;
            o.slices = 2;
            auto made = qv::sim::TestPatternEncoder::create(o);
            auto& enc = *made.value();
            (hevc ? out.hevcConfig : out.h264Config) = enc.parameterSets();
            for (int i = 0; i < 4; ++i)
                (hevc ? out.hevcUnits : out.h264Units).push_back(enc.encodeNext().value().bytes);
        }
        return out;
    }();
    return s;
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    Bytes bytes(size_t max) {
        const size_t n = std::min<size_t>(byte() % (max + 1), size_ - std::min(pos_, size_));
        Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Flips input-chosen bytes of a valid message.
Bytes mutate(Bytes b, Reader& r) {
    const int flips = r.byte() % 4;
    for (int i = 0; i < flips && !b.empty(); ++i) {
        const size_t at = r.byte() * 7u % b.size();
        b[at] ^= r.byte();
    }
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        qv::log::LogSinks::setDefaultOutputEnabled(false);
        qv::dispatch::MainQueue::shared().becomeMainThread();
        return true;
    }();
    (void)quiet;
    const Seeds& s = seeds();

    // The parsers on their own.
    {
        std::span<const uint8_t> in(data, size);
        (void)qv::media::H264SPSParser::parse(in);
        (void)qv::media::HEVCSPSParser::parse(in);
        auto units = qv::video::AnnexB::split(in);
        std::vector<std::span<const uint8_t>> sets(units.begin(), units.end());
        (void)qv::media::FormatDescription::createFromH264ParameterSets(sets, 4);
        (void)qv::media::FormatDescription::createFromHEVCParameterSets(sets, 4);
        (void)qv::video::AnnexB::containsKeyFrame(in, true);
    }

    auto decoder = qv::video::VideoDecoder::create();
    Reader r(data, size);
    for (int op = 0; op < 64 && !r.empty(); ++op) {
        const uint8_t code = r.byte();
        const bool hevc = code & 0x80;
        switch (code & 0x07) {
        case 0:
            decoder->handleConfig(r.bytes(255), hevc);
            break;
        case 1:
            decoder->handleConfig(mutate(hevc ? s.hevcConfig : s.h264Config, r), hevc);
            break;
        case 2:
        case 3:
            decoder->decode(r.bytes(255), r.byte(), hevc);
            break;
        case 4:
        case 5: {
            const auto& units = hevc ? s.hevcUnits : s.h264Units;
            decoder->decode(mutate(units[r.byte() % units.size()], r), r.byte(), hevc);
            break;
        }
        case 6:
            decoder->reset();
            break;
        default:
            decoder->queue()->sync([] {});
            break;
        }
    }
    decoder->queue()->sync([] {});
    qv::dispatch::MainQueue::shared().pump(); // size updates posted for the main thread
    return 0;
}
