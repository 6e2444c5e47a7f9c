// libFuzzer target: the camera service's message decoding, as a connection runs it — bytes
// and descriptors arriving in arbitrary pieces, framed, decoded, and frames rebuilt from their
// descriptions. Anything decoded must survive re-encoding unchanged.

#include "platform/camera/CameraMessageCodec.h"
#include "platform/camera/FrameTransfer.h"
#include "platform/camera/MessageFramer.h"
#include "platform/media/SealedMemory.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace qv;
using namespace qv::camera;

namespace {

std::vector<io::UniqueFd> descriptors(size_t count) {
    static const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<io::UniqueFd> fds;
    for (size_t i = 0; i < count; ++i)
        fds.emplace_back(::fcntl(devNull, F_DUPFD_CLOEXEC, 0));
    return fds;
}

void check(const WireMessage& wire) {
    auto decoded = CameraMessageCodec::decode(wire);
    if (!decoded) return;
    const CameraMessage* message = &*decoded;
    auto again = CameraMessageCodec::encode(*message);
    again.fds = descriptors(wire.fds.size());
    auto redecoded = CameraMessageCodec::decode(again);
    if (!redecoded || *redecoded != *message) std::abort();

    const message::Frame* frame = nullptr;
    if (auto* b = std::get_if<message::SinkBuffer>(message)) frame = &b->frame;
    if (auto* f = std::get_if<message::SourceFrame>(message)) frame = &f->frame;
    if (!frame || frame->memorySize > (1u << 20)) return;
    auto memory = media::SealedMemory::create(size_t(frame->memorySize), "fuzz");
    if (!memory.ok()) return;
    bool released = false;
    bool received = false;
    {
        auto sample = FrameTransfer::receive(*frame, memory.value().duplicateFd(),
                                             [&] { released = true; });
        if (sample) {
            received = true;
            const auto& image = (*sample)->imageBuffer();
            // Every plane row the layout promises is readable.
            volatile uint8_t sink = 0;
            for (size_t p = 0; p < image->planeCount(); ++p)
                for (int row = 0; row < image->heightOfPlane(p); ++row)
                    sink = sink + image->baseAddressOfPlane(p)[size_t(row) * image->bytesPerRowOfPlane(p)];
        }
    }
    // A picture that was handed out reports its release once dropped.
    if (received && !released) std::abort();

    // Through a receiver's mapping cache, twice (the second time from the cache), the same verdict.
    static media::SurfaceCache cache;
    for (int i = 0; i < 2; ++i) {
        auto cached = FrameTransfer::receive(*frame, memory.value().duplicateFd(), nullptr,
                                             &cache);
        if (cached.ok() != received) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First byte: how the stream is cut into receives; second: descriptors per receive.
    if (size < 2) return 0;
    const size_t piece = size_t(data[0]) + 1;
    const uint8_t fdPattern = data[1];
    data += 2;
    size -= 2;
    MessageFramer framer;
    size_t turn = 0;
    for (size_t offset = 0; offset < size; offset += piece, ++turn) {
        const size_t n = std::min(piece, size - offset);
        framer.append(std::span<const uint8_t>(data + offset, n), descriptors((fdPattern >> (2 * (turn % 4))) & 3));
        for (;;) {
            auto next = framer.next();
            if (!next) return 0;
            if (!*next) break;
            check(**next);
        }
    }
    return 0;
}
