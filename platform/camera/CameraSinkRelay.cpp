/*
 * Pairs the buffers a client feeds into a stream with the extension's consume requests, whichever
 * of the two comes first. push() and consume() each add to their own queue of the sink and then
 * call deliver(), which hands over pairs until one queue is empty. What was handed over stays in
 * unreported until consume(), scheduledOutput() or the end of the feed tells the owner. Every way
 * a feed ends goes through clearSink(), which settles both queues. Completions are posted to the
 * delivery queue and never run inline.
 */
#include "platform/camera/CameraSinkRelay.h"

namespace qv::camera {

using namespace message;

CameraSinkRelay::CameraSinkRelay(std::shared_ptr<dispatch::SerialQueue> deliveryQueue, Send send, LetGo letGo)
    : deliveryQueue_(std::move(deliveryQueue)), send_(std::move(send)), letGo_(std::move(letGo)) {}

bool CameraSinkRelay::feeds(uint64_t client) const {
    for (const auto& [stream, sink] : sinks_)
        if (sink.owner == client) return true;
    return false;
}

std::optional<uint64_t> CameraSinkRelay::owner(CMIOObjectID stream) const {
    auto it = sinks_.find(stream);
    if (it == sinks_.end()) return std::nullopt;
    return it->second.owner;
}

void CameraSinkRelay::assign(CMIOObjectID stream, uint64_t client, uint32_t capacity) {
    auto& sink = sinks_[stream];
    // For a new entry this does nothing; for one that is already owned, even by the same client,
    // it first ends the old feed and reports its buffers.
    clearSink(stream, sink, std::nullopt);
    sink.owner = client;
    sink.capacity = capacity;
}

void CameraSinkRelay::release(CMIOObjectID stream, uint64_t client) {
    auto it = sinks_.find(stream);
    if (it == sinks_.end() || it->second.owner != client) return;
    clearSink(stream, it->second, std::nullopt);
    sinks_.erase(it);
}

void CameraSinkRelay::clientGone(uint64_t client) {
    for (auto s = sinks_.begin(); s != sinks_.end();) {
        if (s->second.owner == client) {
            clearSink(s->first, s->second,
                      CMIOExtensionError::camera(CMIOExtensionErrorCode::clientDisconnected, "client disconnected"));
            s = sinks_.erase(s);
        } else {
            ++s;
        }
    }
}

std::optional<uint64_t> CameraSinkRelay::streamEnded(CMIOObjectID stream) {
    auto it = sinks_.find(stream);
    if (it == sinks_.end()) return std::nullopt;
    // Read before clearSink(), which sets the owner to 0.
    const uint64_t owner = it->second.owner;
    clearSink(stream, it->second, std::nullopt);
    sinks_.erase(it);
    if (owner == 0) return std::nullopt;
    return owner;
}

void CameraSinkRelay::clear() {
    for (auto& [stream, sink] : sinks_)
        clearSink(stream, sink, std::nullopt);
    sinks_.clear();
}

sys::Result<void> CameraSinkRelay::push(CMIOObjectID stream, uint32_t bufferId,
                                        media::SampleBuffer::Ptr sample) {
    auto it = sinks_.find(stream);
    if (it == sinks_.end()) return {};
    auto& sink = it->second;
    // Only buffers not yet handed on count: with a capacity of 3 and no consume request waiting, a
    // fourth push fails and its sample is not queued.
    if (sink.buffers.size() >= sink.capacity)
        return sys::Failure("sink queue overrun (more than " + std::to_string(sink.capacity) +
                            " buffers waiting)");
    sink.buffers.push_back({bufferId, std::move(sample)});
    deliver(sink);
    return {};
}

void CameraSinkRelay::consume(CMIOObjectID stream, bool fromOwner, CMIOExtensionStream::ConsumeCompletion completion) {
    auto fail = [&](CMIOExtensionErrorCode code, const char* text) {
        deliveryQueue_->async([completion = std::move(completion), error = CMIOExtensionError::camera(code, text)] {
            completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false, error);
        });
    };
    auto it = sinks_.find(stream);
    if (it == sinks_.end() || !fromOwner)
        return fail(CMIOExtensionErrorCode::notStreamingIntoSink, "client is not streaming into this sink");
    if (it->second.waiting.size() >= kMaxWaitingConsumes)
        return fail(CMIOExtensionErrorCode::tooManyConsumeRequests, "too many consume requests");
    // A new request shows that the extension has taken in what it got before. This must come
    // before deliver(), which may add a buffer to unreported that would otherwise be reported at
    // once.
    reportConsumed(stream, it->second);
    it->second.waiting.push_back(std::move(completion));
    deliver(it->second);
}

void CameraSinkRelay::scheduledOutput(CMIOObjectID stream, const CMIOExtensionScheduledOutput& output) {
    auto it = sinks_.find(stream);
    if (it == sinks_.end() || it->second.owner == 0) return;
    reportConsumed(stream, it->second);
    send_(it->second.owner, ScheduledOutput{stream, output.sequenceNumber, output.hostTimeInNanoseconds});
}

void CameraSinkRelay::deliver(Sink& sink) {
    while (!sink.waiting.empty() && !sink.buffers.empty()) {
        auto completion = std::move(sink.waiting.front());
        sink.waiting.pop_front();
        auto pending = std::move(sink.buffers.front());
        sink.buffers.pop_front();
        const uint64_t sequence = sink.nextSequence++;
        // Taken after the pop, so it tells whether another buffer is left behind this one. With
        // two buffers and one request, the first goes out with more set to true and the second
        // waits for the next request.
        const bool more = !sink.buffers.empty();
        sink.unreported.push_back(pending.bufferId);
        deliveryQueue_->async([completion = std::move(completion), sample = std::move(pending.sample), sequence, more] {
            completion(sample, sequence, CMIOExtensionStreamDiscontinuityFlagNone, more, std::nullopt);
        });
    }
}

void CameraSinkRelay::clearSink(CMIOObjectID stream, Sink& sink, std::optional<CMIOExtensionError> error) {
    for (auto& completion : sink.waiting)
        deliveryQueue_->async([completion = std::move(completion), error] {
            completion(nullptr, 0, CMIOExtensionStreamDiscontinuityFlagNone, false, error);
        });
    sink.waiting.clear();
    // Buffers handed on earlier are reported before those still queued, so the ids go back in the
    // order they arrived. Both steps need the owner, which is why it is set to 0 last.
    reportConsumed(stream, sink);
    for (auto& pending : sink.buffers)
        send_(sink.owner, BufferConsumed{stream, pending.bufferId});
    sink.buffers.clear();
    // The producer may free its pool now: do not hold its memory.
    if (sink.owner != 0) letGo_(sink.owner);
    sink.owner = 0;
}

void CameraSinkRelay::reportConsumed(CMIOObjectID stream, Sink& sink) {
    if (sink.owner != 0)
        for (const uint32_t bufferId : sink.unreported)
            send_(sink.owner, BufferConsumed{stream, bufferId});
    sink.unreported.clear();
}

} // namespace qv::camera
