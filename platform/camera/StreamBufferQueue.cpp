/*
 * Bounds the samples passing between a client and a stream, in one of two ways. A sink stores
 * nothing: enqueue counts a sample as in flight and passes it to the sender, and noteConsumed
 * frees the place. Otherwise push stores frames until dequeue takes them. One lock guards the
 * counts, the frames and the active flag.
 */
#include "platform/camera/StreamBufferQueue.h"

namespace qv::camera {

StreamBufferQueue::StreamBufferQueue(Direction direction, int32_t capacity, Sender sender)
    : direction_(direction), capacity_(capacity), sender_(std::move(sender)) {}

StreamBufferQueue::~StreamBufferQueue() = default;

int32_t StreamBufferQueue::count() const {
    dispatch::MutexLocker lock(queueLock);
    return direction_ == Direction::sink ? inFlight_ : int32_t(frames_.size());
}

CMIOStatus StreamBufferQueue::enqueue(media::SampleBuffer::Ptr sample) {
    if (direction_ != Direction::sink) return kCMIOHardwareIllegalOperationError;
    if (!sample || !sample->imageBuffer() || !sample->imageBuffer()->surface())
        return kCMSimpleQueueError_RequiredParameterMissing;
    {
        dispatch::MutexLocker lock(queueLock);
        if (!active_) return kCMIOHardwareNotRunningError;
        if (inFlight_ >= capacity_) return kCMSimpleQueueError_QueueIsFull;
        // Counted under the same lock as the check, before sending, so concurrent callers cannot
        // pass the capacity together. The sender runs unlocked and may call back into this queue.
        ++inFlight_;
    }
    sender_(std::move(sample));
    return kCMIOHardwareNoError;
}

media::SampleBuffer::Ptr StreamBufferQueue::dequeue() {
    dispatch::MutexLocker lock(queueLock);
    if (frames_.empty()) return nullptr;
    auto sample = std::move(frames_.front());
    frames_.pop_front();
    return sample;
}

media::SampleBuffer::Ptr StreamBufferQueue::head() const {
    dispatch::MutexLocker lock(queueLock);
    return frames_.empty() ? nullptr : frames_.front();
}

bool StreamBufferQueue::isActive() const {
    dispatch::MutexLocker lock(queueLock);
    return active_;
}

std::optional<CMIOExtensionScheduledOutput> StreamBufferQueue::lastScheduledOutput() const {
    dispatch::MutexLocker lock(queueLock);
    return lastOutput_;
}

uint64_t StreamBufferQueue::droppedFrames() const {
    dispatch::MutexLocker lock(queueLock);
    return dropped_;
}

void StreamBufferQueue::noteConsumed() {
    dispatch::MutexLocker lock(queueLock);
    // Stops at zero: a negative count would let enqueue exceed the capacity.
    if (inFlight_ > 0) --inFlight_;
}

void StreamBufferQueue::noteScheduledOutput(const CMIOExtensionScheduledOutput& output) {
    dispatch::MutexLocker lock(queueLock);
    lastOutput_ = output;
}

bool StreamBufferQueue::push(media::SampleBuffer::Ptr sample) {
    // Declared before the lock, hence destroyed after it.
    media::SampleBuffer::Ptr dropped; // released outside the lock
    dispatch::MutexLocker lock(queueLock);
    if (!active_) return false;
    // When full, the oldest frame makes room: at capacity 3, pushing 4 onto 1, 2, 3 leaves 2, 3, 4
    // and adds one to the dropped count.
    if (int32_t(frames_.size()) >= capacity_) {
        dropped = std::move(frames_.front());
        frames_.pop_front();
        ++dropped_;
    }
    frames_.push_back(std::move(sample));
    return true;
}

// Frames discarded here are not counted as dropped.
void StreamBufferQueue::discardPictures() {
    std::deque<media::SampleBuffer::Ptr> discarded; // released outside the lock
    dispatch::MutexLocker lock(queueLock);
    discarded.swap(frames_);
}

// Stops enqueue and push only; frames already stored can still be dequeued.
void StreamBufferQueue::deactivate() {
    dispatch::MutexLocker lock(queueLock);
    active_ = false;
}

} // namespace qv::camera
