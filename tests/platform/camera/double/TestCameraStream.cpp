/*
 * Implements one stream of a test device, either source or sink, by answering the framework's
 * questions about formats, properties and permission. A sink's start takes two steps: the
 * authorization check remembers the client, then the start passes that client to the owner's
 * handler. Format, frame duration and client share one lock, since these calls may come from
 * different threads.
 */
#include "tests/platform/camera/double/TestCameraStream.h"

#include "platform/media/FourCC.h"

namespace qv::camera::test {

std::shared_ptr<TestCameraStream> TestCameraStream::create(Options options, std::shared_ptr<TestEventLog> log) {
    std::shared_ptr<TestCameraStream> s(new TestCameraStream(std::move(options), std::move(log)));
    // The stream object takes this source as a shared pointer, so it is created after
    // construction.
    s->stream_ = CMIOExtensionStream::create(s->options_.name, s->options_.uid, s->options_.direction,
                                             CMIOExtensionStream::ClockType::hostTime, s);
    return s;
}

TestCameraStream::TestCameraStream(Options options, std::shared_ptr<TestEventLog> log)
    : options_(std::move(options)), log_(std::move(log)) {}

CMIOExtensionClient::Ptr TestCameraStream::authorizedClient() const {
    std::lock_guard lock(stateLock);
    return client_;
}

std::vector<CMIOExtensionStreamFormat> TestCameraStream::formats() {
    std::vector<CMIOExtensionStreamFormat> out;
    // The order sets the meaning of the active format index: 0 is 1920x1080 and 1 is 1280x720.
    // Both run at 30 or 60 frames a second.
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
        auto d = media::FormatDescription::createVideo(media::kPixelFormat420v, w, h);
        out.push_back({d.value(), media::CMTime::make(1, 30),
                       media::CMTime::make(1, 60), {media::CMTime::make(1, 30), media::CMTime::make(1, 60)}});
    }
    return out;
}

CMIOExtensionPropertySet TestCameraStream::availableProperties() {
    CMIOExtensionPropertySet set{CMIOExtensionPropertyStreamActiveFormatIndex,
                                 CMIOExtensionPropertyStreamFrameDuration};
    // Only a sink has a queue that clients fill, so a source does not offer its size.
    if (options_.direction == CMIOExtensionStream::Direction::sink)
        set.insert(CMIOExtensionPropertyStreamSinkBufferQueueSize);
    return set;
}

sys::Result<CMIOExtensionStreamProperties, CMIOExtensionError>
TestCameraStream::streamPropertiesForProperties(const CMIOExtensionPropertySet& properties) {
    // One lock for the whole answer, so the format and frame duration in it belong to the same
    // moment.
    std::lock_guard lock(stateLock);
    CMIOExtensionStreamProperties p;
    if (properties.count(CMIOExtensionPropertyStreamActiveFormatIndex)) p.setActiveFormatIndex(activeFormat_);
    if (properties.count(CMIOExtensionPropertyStreamFrameDuration)) p.setFrameDuration(frameDuration_);
    if (properties.count(CMIOExtensionPropertyStreamSinkBufferQueueSize))
        p.setSinkBufferQueueSize(options_.sinkQueueSize);
    return p;
}

sys::Result<void, CMIOExtensionError>
TestCameraStream::setStreamProperties(const CMIOExtensionStreamProperties& p) {
    std::lock_guard lock(stateLock);
    // Only the values present in the set are changed. Index 1 on device "A" logs "format A 1", and
    // a duration of 1/60 logs "frame duration A 1/60".
    if (auto index = p.activeFormatIndex()) {
        activeFormat_ = *index;
        log_->add("format " + options_.deviceName + " " + std::to_string(*index));
    }
    if (auto duration = p.frameDuration()) {
        frameDuration_ = *duration;
        log_->add("frame duration " + options_.deviceName + " " + std::to_string(duration->value()) + "/" +
                  std::to_string(duration->timescale()));
    }
    return {};
}

bool TestCameraStream::authorizedToStartStreamForClient(const CMIOExtensionClient::Ptr& client) {
    // A source is open to every client and records none, so its start handler would get a null
    // client.
    if (options_.direction == CMIOExtensionStream::Direction::source) return true;
    // With no allowed client set, anyone may feed the sink. With one set, the signing identifier
    // must match exactly, and a client without one is refused.
    const bool allowed =
        !options_.allowedSinkClient || (client->signingID() && *client->signingID() == *options_.allowedSinkClient);
    log_->add(std::string("sink ") + (allowed ? "authorized " : "refused ") + options_.deviceName + " pid " +
              std::to_string(client->pid()));
    // A refused client is not stored, so an earlier authorized one stays in place. startStream is
    // given no client and relies on this value.
    if (allowed) {
        std::lock_guard lock(stateLock);
        client_ = client;
    }
    return allowed;
}

sys::Result<void, CMIOExtensionError> TestCameraStream::startStream() {
    const bool sink = options_.direction == CMIOExtensionStream::Direction::sink;
    // Logged before the handler runs, so "sink started" comes ahead of the first "consumed" entry.
    log_->add(std::string(sink ? "sink" : "source") + " started " + options_.deviceName);
    // The handler is optional, and calling an empty std::function would throw. The client is
    // copied under the lock, which is free again when the handler runs.
    if (onStart) onStart(authorizedClient());
    return {};
}

sys::Result<void, CMIOExtensionError> TestCameraStream::stopStream() {
    const bool sink = options_.direction == CMIOExtensionStream::Direction::sink;
    log_->add(std::string(sink ? "sink" : "source") + " stopped " + options_.deviceName);
    // Tells the owner to end its work; the device uses this to break its request cycle.
    if (onStop) onStop();
    return {};
}

} // namespace qv::camera::test
