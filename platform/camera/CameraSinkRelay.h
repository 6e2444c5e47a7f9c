#pragma once

#include "platform/camera/CMIOExtensionError.h"
#include "platform/camera/CMIOExtensionScheduledOutput.h"
#include "platform/camera/CMIOExtensionStream.h"
#include "platform/camera/CameraMessage.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/media/SampleBuffer.h"
#include "platform/sys/Result.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::camera {

// The camera service's sink relay: the buffers the one client feeding a sink stream (its
// owner) sends, handed in order to the extension's consume requests. Each buffer handed on, or
// dropped, is reported to the owner as consumed; a sink's queue holds at most the capacity the
// stream declared. A buffer handed on is reported once the extension has taken it in: at the
// stream's next scheduled output or consume request, or when the feed ends. So the report
// reaches the owner with the other answers about that picture instead of waking it on its
// own, and the owner counts the picture in flight while the extension works on it.
//
// Runs on the service's I/O queue (every call); consume completions run on the delivery queue.
class CameraSinkRelay {
public:
    static constexpr size_t kMaxWaitingConsumes = 8;

    // How the relay reaches a client: a message to it, and word that the relay holds none of
    // its buffers any more (so that the memory it mapped of them may go).
    using Send = std::function<void(uint64_t client, const CameraMessage& message)>;
    using LetGo = std::function<void(uint64_t client)>;

    CameraSinkRelay(std::shared_ptr<dispatch::SerialQueue> deliveryQueue, Send send, LetGo letGo);

    // The client feeding the sink, if any.
    std::optional<uint64_t> owner(CMIOObjectID stream) const;
    // The client feeds some sink now.
    bool feeds(uint64_t client) const;
    // Makes `client` the sink's owner with a fresh queue of `capacity` buffers.
    void assign(CMIOObjectID stream, uint64_t client, uint32_t capacity);
    // Ends the sink's feed if `client` owns it.
    void release(CMIOObjectID stream, uint64_t client);
    // Ends every feed of `client`; waiting consume requests fail ("client disconnected").
    void clientGone(uint64_t client);
    // Ends the feed of a stream that went away; its owner, to be told, if there was one.
    std::optional<uint64_t> streamEnded(CMIOObjectID stream);
    // Ends every feed (the service stops).
    void clear();

    // A buffer from the sink's owner. Fails with the reason to close the owner's connection
    // when it overran the queue.
    sys::Result<void> push(CMIOObjectID stream, uint32_t bufferId, media::SampleBuffer::Ptr sample);
    // A consume request of the extension; `fromOwner` when the client it names feeds the sink.
    void consume(CMIOObjectID stream, bool fromOwner, CMIOExtensionStream::ConsumeCompletion completion);
    void scheduledOutput(CMIOObjectID stream, const CMIOExtensionScheduledOutput& output);

private:
    struct PendingBuffer {
        uint32_t bufferId = 0;
        media::SampleBuffer::Ptr sample;
    };
    struct Sink {
        uint64_t owner = 0;
        uint32_t capacity = 0;
        std::deque<PendingBuffer> buffers;
        std::deque<CMIOExtensionStream::ConsumeCompletion> waiting;
        std::vector<uint32_t> unreported; // handed on, not reported consumed yet
        uint64_t nextSequence = 1;
    };

    void deliver(Sink& sink);
    void clearSink(CMIOObjectID stream, Sink& sink, std::optional<CMIOExtensionError> error);
    void reportConsumed(CMIOObjectID stream, Sink& sink);

    const std::shared_ptr<dispatch::SerialQueue> deliveryQueue_;
    const Send send_;
    const LetGo letGo_;
    std::map<CMIOObjectID, Sink> sinks_;
};

} // namespace qv::camera
