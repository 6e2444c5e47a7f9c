#pragma once

#include "platform/camera/CMIOExtensionScheduledOutput.h"
#include "platform/camera/CMIOObjectPropertyAddress.h"
#include "platform/camera/CMIOStatus.h"
#include "platform/dispatch/Mutex.h"
#include "platform/media/SampleBuffer.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace qv::camera {

class CMIOHardware;

// The buffer queue of one stream, as an application holds it (CMIOStreamCopyBufferQueue).
//
// Sink stream: the producer enqueues sample buffers; each goes to the extension at once, its
// pixels passed as shared memory, written to the service's socket on the producer's thread
// (the hardware's I/O queue writes it only when the socket is full). count() is the number enqueued and not yet consumed by the
// extension; capacity() is the queue size the sink reports. The producer's reference to the
// buffer is dropped when the extension has released it, so a pool can reuse its memory.
//
// Source stream: pictures the application reads arrive here; dequeue() takes the oldest. A
// received picture is read-only and stays valid while referenced; after one second (the
// service's lease) its memory may be reused by the extension, so keep a copy to hold it longer.
// Dropping the reference tells the extension it may reuse the memory.
//
// Thread-safe. A queue stops working (enqueue returns kCMIOHardwareNotRunningError) when the
// connection to the camera service ends, its stream goes away, or a new queue is copied for
// the same stream.
class StreamBufferQueue {
public:
    enum class Direction { source, sink };

    ~StreamBufferQueue();
    StreamBufferQueue(const StreamBufferQueue&) = delete;
    StreamBufferQueue& operator=(const StreamBufferQueue&) = delete;

    Direction direction() const { return direction_; }
    int32_t capacity() const { return capacity_; }
    int32_t count() const;

    // Sink: kCMSimpleQueueError_QueueIsFull when count() reached capacity();
    // kCMSimpleQueueError_RequiredParameterMissing for a sample without an image buffer in
    // shared memory; kCMIOHardwareNotRunningError once the queue stopped working;
    // kCMIOHardwareIllegalOperationError on a source queue.
    CMIOStatus enqueue(media::SampleBuffer::Ptr sample);

    // Source: the oldest picture, or null.
    media::SampleBuffer::Ptr dequeue();
    media::SampleBuffer::Ptr head() const;

    bool isActive() const;
    // Sink: the last output report of the extension (sequence number and host time).
    std::optional<CMIOExtensionScheduledOutput> lastScheduledOutput() const;
    // Source: pictures dropped here because the application did not dequeue in time.
    uint64_t droppedFrames() const;

private:
    friend class CMIOHardware;
    using Sender = std::function<void(media::SampleBuffer::Ptr)>;

    StreamBufferQueue(Direction direction, int32_t capacity, Sender sender);
    // Called by the hardware's connection (any thread).
    void noteConsumed();
    void noteScheduledOutput(const CMIOExtensionScheduledOutput& output);
    // True when it was added (false once inactive).
    bool push(media::SampleBuffer::Ptr sample);
    void deactivate();
    // Source: lets go of the pictures nobody dequeued, so their memory goes back to the extension.
    void discardPictures();

    const Direction direction_;
    const int32_t capacity_;
    const Sender sender_;

    mutable dispatch::Mutex queueLock;
    int32_t inFlight_ GUARDED_BY(queueLock) = 0;                        // sink: enqueued, not consumed
    std::deque<media::SampleBuffer::Ptr> frames_ GUARDED_BY(queueLock); // source
    bool active_ GUARDED_BY(queueLock) = true;
    std::optional<CMIOExtensionScheduledOutput> lastOutput_ GUARDED_BY(queueLock);
    uint64_t dropped_ GUARDED_BY(queueLock) = 0;
};

} // namespace qv::camera
