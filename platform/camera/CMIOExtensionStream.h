#pragma once

#include "platform/camera/CMIOExtensionClient.h"
#include "platform/camera/CMIOExtensionError.h"
#include "platform/camera/CMIOExtensionLocalReader.h"
#include "platform/camera/CMIOExtensionProperty.h"
#include "platform/camera/CMIOExtensionPropertyState.h"
#include "platform/camera/CMIOExtensionScheduledOutput.h"
#include "platform/camera/CMIOExtensionStreamDiscontinuityFlags.h"
#include "platform/camera/CMIOExtensionStreamSource.h"
#include "platform/camera/CMIOObjectPropertyAddress.h"
#include "platform/dispatch/Mutex.h"
#include "platform/media/SampleBuffer.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qv::camera {

class CMIOExtensionDevice;

// One stream of a published device. A source stream sends pictures to every application
// reading it; a sink stream takes the pictures one client (a producer) enqueues. The stream
// refers to its source weakly: the source owns the stream.
//
// Threads: every method may be called from any thread. Completions of consume requests run
// on a delivery queue of the camera service, never on the caller's thread.
class CMIOExtensionStream : public std::enable_shared_from_this<CMIOExtensionStream> {
public:
    enum class Direction { source, sink };
    enum class ClockType { hostTime, custom };

    // (sample buffer or none, sequence number, discontinuity, more buffers waiting, error)
    using ConsumeCompletion =
        std::function<void(media::SampleBuffer::Ptr, uint64_t, CMIOExtensionStreamDiscontinuityFlags, bool,
                           std::optional<CMIOExtensionError>)>;

    static std::shared_ptr<CMIOExtensionStream> create(std::string localizedName, std::string streamID,
                                                       Direction direction, ClockType clockType,
                                                       std::weak_ptr<CMIOExtensionStreamSource> source);

    const std::string& localizedName() const { return localizedName_; }
    // The stream's unique identifier (UUID text).
    const std::string& streamID() const { return streamID_; }
    Direction direction() const { return direction_; }
    ClockType clockType() const { return clockType_; }
    std::shared_ptr<CMIOExtensionStreamSource> source() const { return source_.lock(); }
    // The id applications see for this stream.
    CMIOObjectID objectID() const { return objectID_; }

    // Source streams: sends the picture to every reader that has room for it (a reader that
    // falls behind misses pictures; nobody waits for it). `hostTimeInNanoseconds` is when the
    // picture was captured on the host clock. Ignored on sink streams or while unpublished.
    void sendSampleBuffer(media::SampleBuffer::Ptr sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                          uint64_t hostTimeInNanoseconds);
    // Source streams: the same for the readers in this process only (CMIOExtensionLocalReader);
    // no client of the service socket is lent the picture. For a picture whose memory is not
    // this process's to lend (a producer's own buffer, say).
    void sendSampleBufferToLocalReaders(media::SampleBuffer::Ptr sampleBuffer,
                                        CMIOExtensionStreamDiscontinuityFlags discontinuity,
                                        uint64_t hostTimeInNanoseconds);
    // Source streams: whether a client of the service socket reads the stream now. The count
    // changes on the service's I/O queue, which also sends the pictures, so a reader that has
    // just come or gone may be seen a picture late.
    bool hasSocketReaders() const { return socketReaders_.load(std::memory_order_relaxed) > 0; }

    // Source streams: registers a reader in this process (see CMIOExtensionLocalReader); the
    // source is started if no one read the stream yet. Its pictures come until
    // stopLocalReader, or until the stream ends (then `sourceEnded`). Error when this is not a
    // published source stream. Registering the same reader twice has no further effect.
    // A reader that does not drive the source only receives what the source sends anyway
    // (its owner keeps the source producing by other means); it starts and stops nothing.
    sys::Result<void, CMIOExtensionError>
    startLocalReader(const std::shared_ptr<CMIOExtensionLocalReader>& reader, bool drivesSource = true);
    // Unregisters it; the source is stopped if it was the last reader. No picture reaches it
    // once the service's I/O queue has taken the request (a picture on the way may still).
    void stopLocalReader(const std::shared_ptr<CMIOExtensionLocalReader>& reader);

    // Sink streams: asks for the next buffer `client` enqueued. The completion runs once: with a
    // buffer as soon as one is there; without one (and no error) when the sink stops; with an
    // error when the client is not streaming into this sink or went away. The buffer holds the
    // client's memory until the last reference to it is dropped; then the client may reuse it.
    void consumeSampleBufferFromClient(const CMIOExtensionClient::Ptr& client, ConsumeCompletion completion);

    // Sink streams: tells the client the buffer with this sequence number went out.
    void notifyScheduledOutputChanged(const CMIOExtensionScheduledOutput& scheduledOutput);

    // Tells applications listening to these properties that they changed.
    void notifyPropertiesChanged(const std::map<CMIOExtensionProperty, CMIOExtensionPropertyState>& properties);

private:
    friend class CMIOExtensionDevice;
    friend class CameraService;
    void setSocketReaderCount(size_t count) { socketReaders_.store(count, std::memory_order_relaxed); }
    void send(media::SampleBuffer::Ptr sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
              uint64_t hostTimeInNanoseconds, bool localReadersOnly);
    CMIOExtensionStream(std::string localizedName, std::string streamID, Direction direction, ClockType clockType,
                        std::weak_ptr<CMIOExtensionStreamSource> source);
    void setDevice(std::weak_ptr<CMIOExtensionDevice> device);
    std::shared_ptr<CMIOExtensionDevice> device() const;

    const std::string localizedName_;
    const std::string streamID_;
    const Direction direction_;
    const ClockType clockType_;
    const std::weak_ptr<CMIOExtensionStreamSource> source_;
    const CMIOObjectID objectID_;

    // Set by the service's I/O queue, read by the thread that sends a picture (relaxed: a hint of
    // whether to make a picture, ordering nothing).
    std::atomic<size_t> socketReaders_{0};

    mutable dispatch::Mutex deviceLock;
    std::weak_ptr<CMIOExtensionDevice> device_ GUARDED_BY(deviceLock);
};

} // namespace qv::camera
