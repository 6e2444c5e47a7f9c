/*
 * Keeps one Unix socket connection to the camera service and turns blocking property and stream
 * calls into request messages on it. The I/O loop owns the channel, the table of waiting requests
 * and the local stream entries; other threads reach them by posting to the loop, and callers sleep
 * on a waiter until the reply arrives. The service's object model is mirrored locally, so part of
 * the questions are answered without a round trip. Each connection gets a generation number, and
 * work begun under an earlier one is refused or dropped. Pictures of source streams arrive as
 * messages and go into buffer queues, while sink buffers go out under their own lock without
 * passing through the loop first.
 */
#include "platform/camera/CMIOHardware.h"

#include "platform/camera/CameraMessageCodec.h"
#include "platform/camera/CameraServiceAddress.h"
#include "platform/camera/FrameTransfer.h"
#include "platform/dispatch/IoLoop.h"
#include "platform/camera/MessageChannel.h"
#include "platform/sys/ConnectionWitness.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>

namespace qv::camera {

using namespace message;

namespace {

// Bounds three separate waits: a caller waiting for the link, the witness making its connection,
// and the service's first model after Hello.
constexpr auto kConnectTimeout = std::chrono::seconds(3);
// Counted from the moment the request is posted to the loop, so time spent queued there uses it up
// too.
constexpr auto kReplyTimeout = std::chrono::seconds(3);
// Pause between attempts while at least one property listener is registered; without listeners no
// retry is timed.
constexpr auto kReconnectInterval = std::chrono::milliseconds(500);

CMIOObjectPropertyAddress global(uint32_t selector) {
    return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

} // namespace

// The pointer is allocated once and not deleted, so the instance outlives static destruction and
// threads still running at process exit can keep using it.
std::shared_ptr<CMIOHardware> CMIOHardware::shared() {
    static auto* instance = new std::shared_ptr<CMIOHardware>(create());
    return *instance;
}

// Opens no connection. The first property or stream call, or the first listener added, starts one.
std::shared_ptr<CMIOHardware> CMIOHardware::create(std::optional<std::filesystem::path> socketPath) {
    std::shared_ptr<CMIOHardware> hardware(new CMIOHardware(std::move(socketPath)));
    hardware->initialize();
    return hardware;
}

CMIOHardware::CMIOHardware(std::optional<std::filesystem::path> socketPath)
    : socketPath_(std::move(socketPath)), logger_("com.lantrel.cameraservice", "client") {}

void CMIOHardware::initialize() {
    loop_ = dispatch::IoLoop::create("camera.client.io");
    callbackQueue_ = dispatch::SerialQueue::create("camera.client.callbacks", dispatch::QoS::userInteractive);
}

// Cleans up by itself because the channel's handlers hold weak pointers, which can no longer be
// locked here, so onClosed does not run for this object. The work is done on the loop since these
// members belong to it, and the loop is stopped only afterwards.
CMIOHardware::~CMIOHardware() {
    loop_->sync([this] {
        if (channel_) channel_->close("camera hardware released", true);
        channel_.reset();
        witness_.reset();
        streams_.clear();
        forgetSinkChannel();
        surfaces_.clear();
    });
    loop_->stop();
}

// ---- connection

bool CMIOHardware::ensureConnected() {
    // Waits until the link is up or the attempt has failed. The callers in this file ignore the
    // result and go on with whatever the object model holds, which without a connection usually
    // ends in a bad object error.
    dispatch::MutexLocker lock(stateLock);
    if (link_ == Link::connected) return true;
    // The messages that complete a connection are handled on the loop thread, so waiting on it
    // would block the very thing waited for.
    if (loop_->isCurrent()) return false;
    if (link_ == Link::disconnected) {
        // Claimed under the lock before the job is posted, so several threads calling at once
        // cause one attempt and all wait for its outcome.
        link_ = Link::connecting;
        loop_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->connectNow();
        });
    }
    // One fixed deadline for the whole loop: a spurious wakeup does not extend the wait. A failed
    // attempt sets the link back to disconnected and ends it early.
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    while (link_ == Link::connecting)
        if (linkChanged_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
    return link_ == Link::connected;
}

// Runs on the loop. Success here means only that the socket is open and Hello is queued; the link
// stays at connecting until onMessage has applied the first model.
void CMIOHardware::connectNow() {
    if (channel_) return;
    auto fail = [&](const std::string& why) {
        // Logged once per outage, as retries can come every 500 ms; the flag is cleared when a
        // model arrives.
        if (!loggedUnreachable_) logger_.info("camera service not reachable — " + why);
        loggedUnreachable_ = true;
        {
            dispatch::MutexLocker lock(stateLock);
            link_ = Link::disconnected;
        }
        linkChanged_.notify_all();
        scheduleReconnect();
    };
    std::filesystem::path path;
    if (socketPath_) {
        path = *socketPath_;
    } else {
        auto resolved = CameraServiceAddress::socketPath();
        if (!resolved) return fail(resolved.error());
        path = *resolved;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The comparison leaves room for the terminating zero, which the zeroed structure supplies.
    // Where sun_path has 108 bytes, a path of 107 characters passes and one of 108 is refused.
    if (text.size() >= sizeof address.sun_path) return fail("socket path too long: " + text);
    std::memcpy(address.sun_path, text.data(), text.size());
    io::UniqueFd fd;
    if (sys::ConnectionWitness::enabled()) {
        // This process cannot be identified by the service itself (it is not dumpable): a
        // fresh copy of its program connects for it and stays while the connection lasts.
        auto witnessed = sys::ConnectionWitness::connect(path, kConnectTimeout);
        if (!witnessed) return fail(witnessed.error());
        fd = witnessed->takeSocket();
        // Adds O_NONBLOCK to the flags already set. The socket made directly below gets it at
        // creation, so the channel receives a non-blocking descriptor either way.
        if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
            return fail(std::string("fcntl: ") + std::strerror(errno));
        witness_.emplace(std::move(witnessed).value());
    } else {
        fd = io::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) return fail(std::string("socket: ") + std::strerror(errno));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return fail(text + ": " + std::strerror(errno));
    }

    uint64_t generation;
    {
        // The counter is raised under stateLock, then copied to channelGeneration_ for checks on
        // the loop and to sinkGeneration_ for checks under sinkLock. A handler or request carrying
        // 4 is therefore recognised as stale once connection 5 exists.
        dispatch::MutexLocker lock(stateLock);
        generation = ++generation_;
        link_ = Link::connecting;
    }
    channelGeneration_ = generation;
    channel_ = MessageChannel::create(loop_, std::move(fd));
    {
        // sendSinkBuffer does not hop to the loop, so it cannot read channel_; it uses this second
        // reference under sinkLock instead.
        dispatch::MutexLocker lock(sinkLock);
        sinkChannel_ = channel_;
        sinkGeneration_ = generation;
    }
    // Weak, so that the channel's handlers do not keep this object alive. The generation captured
    // with it lets onMessage and onClosed ignore a channel that has been replaced.
    std::weak_ptr<CMIOHardware> weak = weak_from_this();
    channel_->start({
        [weak, generation](CameraMessage&& message, std::vector<io::UniqueFd>&& fds) {
            if (auto self = weak.lock()) self->onMessage(generation, std::move(message), std::move(fds));
        },
        [weak, generation](const MessageChannel::Close& close) {
            if (auto self = weak.lock()) self->onClosed(generation, close.reason, close.orderly);
        },
    });
    channel_->send(Hello{});
    // Covers a service that accepts the socket but sends no model. If the link has left
    // connecting, or another connection has taken over, the timer does nothing.
    loop_->asyncAfter(kConnectTimeout, [weak, generation] {
        auto self = weak.lock();
        if (!self || !self->channel_ || self->channelGeneration_ != generation) return;
        dispatch::MutexLocker lock(self->stateLock);
        if (self->link_ != Link::connecting) return;
        // Released before closing because onClosed, which handles the close, takes stateLock
        // itself.
        lock.unlock();
        self->channel_->close("camera service did not answer");
    });
}

// Runs on the loop and allows one timer at a time. With no listener registered nobody is waiting
// for news, and the next call connects through ensureConnected anyway.
void CMIOHardware::scheduleReconnect() {
    if (reconnectScheduled_ || channel_ || listeners_.empty()) return;
    reconnectScheduled_ = true;
    loop_->asyncAfter(kReconnectInterval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->reconnectScheduled_ = false;
        if (self->channel_) return;
        {
            // A caller may have started an attempt during the pause, so the link is claimed again
            // only if it is still disconnected.
            dispatch::MutexLocker lock(self->stateLock);
            if (self->link_ != Link::disconnected) return;
            self->link_ = Link::connecting;
        }
        self->connectNow();
    });
}

void CMIOHardware::onClosed(uint64_t generation, const std::string& reason, bool orderly) {
    if (generation != channelGeneration_) return;
    if (orderly) logger_.info("camera service connection closed");
    else logger_.error("camera service connection closed — " + reason);
    // Dropped before applyModel below, which takes a missing channel to mean generation 0, and
    // before scheduleReconnect, which returns at once while a channel exists.
    channel_.reset();
    witness_.reset();
    // Callers blocked in call() get an error now instead of sleeping until their reply timeout
    // runs out.
    for (auto& [id, waiter] : waiting_) {
        dispatch::MutexLocker lock(waiter->lock);
        waiter->reply = Reply{id, kCMIOHardwareNotRunningError, {}};
        waiter->done.notify_all();
    }
    waiting_.clear();
    for (auto& [id, local] : streams_)
        if (auto queue = local.queue.lock()) queue->deactivate();
    streams_.clear();
    forgetSinkChannel();
    surfaces_.clear();
    applyModel({});
    {
        // Done after the cleanup, so a new attempt cannot be claimed while entries of the old
        // connection are still in place.
        dispatch::MutexLocker lock(stateLock);
        link_ = Link::disconnected;
    }
    linkChanged_.notify_all();
    scheduleReconnect();
}

// Ends the current connection only. If listeners remain, onClosed schedules another attempt, and a
// later call connects again as well.
void CMIOHardware::disconnect() {
    loop_->sync([this] {
        if (channel_) channel_->close("closed by the application", true);
    });
}

// ---- incoming

void CMIOHardware::onMessage(uint64_t generation, CameraMessage&& message, std::vector<io::UniqueFd>&& fds) {
    if (generation != channelGeneration_ || !channel_) return;
    // A matching version does not yet make the link connected; that waits for the model, without
    // which object ids could not be resolved.
    if (std::holds_alternative<Welcome>(message)) {
        if (std::get<Welcome>(message).version != kProtocolVersion) channel_->close("camera service speaks another version");
    } else if (auto* model = std::get_if<Model>(&message)) {
        // Applied before the link is marked connected, so a thread woken in ensureConnected
        // already finds the objects. Later models take the same path but leave the link state as
        // it is.
        applyModel(std::move(*model));
        bool changed = false;
        {
            dispatch::MutexLocker lock(stateLock);
            if (link_ == Link::connecting) {
                link_ = Link::connected;
                changed = true;
            }
        }
        loggedUnreachable_ = false;
        if (changed) linkChanged_.notify_all();
    } else if (auto* reply = std::get_if<Reply>(&message)) {
        // A caller that timed out leaves its entry here. The late reply then removes it and fills
        // a waiter nobody reads; a reply with an unknown id is ignored.
        auto it = waiting_.find(reply->requestId);
        if (it == waiting_.end()) return;
        auto waiter = it->second;
        waiting_.erase(it);
        dispatch::MutexLocker lock(waiter->lock);
        waiter->reply = std::move(*reply);
        waiter->done.notify_all();
    } else if (auto* consumed = std::get_if<BufferConsumed>(&message)) {
        auto it = streams_.find(consumed->streamId);
        if (it != streams_.end())
            if (auto queue = it->second.queue.lock()) queue->noteConsumed();
    } else if (auto* released = std::get_if<BufferReleased>(&message)) {
        media::SampleBuffer::Ptr sample; // let go after the lock: it may own a pool's memory
        dispatch::MutexLocker lock(sinkLock);
        if (auto node = sinkBuffers_.extract(released->bufferId)) sample = std::move(node.mapped());
    } else if (auto* frame = std::get_if<SourceFrame>(&message)) {
        receiveFrame(std::move(*frame), std::move(fds.front()));
    } else if (auto* stopped = std::get_if<StreamStopped>(&message)) {
        auto it = streams_.find(stopped->streamId);
        if (it != streams_.end()) {
            if (auto queue = it->second.queue.lock()) queue->deactivate();
            streams_.erase(it);
        }
    } else if (auto* changed = std::get_if<PropertiesChanged>(&message)) {
        // The service's object id is translated to the local id listeners registered with; a
        // change of an object the mirror does not know is skipped.
        if (auto object = objects_.local(generation, changed->objectId))
            listeners_.notify(*object, changed->addresses);
    } else if (auto* output = std::get_if<ScheduledOutput>(&message)) {
        auto it = streams_.find(output->streamId);
        if (it != streams_.end())
            if (auto queue = it->second.queue.lock())
                queue->noteScheduledOutput({output->sequenceNumber, output->hostTimeNanos});
    } else {
        // Type numbers start at 1 while variant indexes start at 0, so the alternative at index 2
        // is named as type 3.
        channel_->close("unexpected " + CameraMessageCodec::typeName(uint16_t(message.index() + 1)) + " message");
    }
}

void CMIOHardware::receiveFrame(SourceFrame&& frame, io::UniqueFd fd) {
    const uint64_t generation = channelGeneration_;
    // Tells the service that a lent picture is free again. It posts to the loop because the last
    // reference may be dropped on another thread, and it checks the generation because a frame id
    // means nothing to a later connection.
    auto onRelease = [weak = weak_from_this(), generation, frameId = frame.frameId] {
        auto self = weak.lock();
        if (!self) return;
        self->loop_->async([weak, generation, frameId] {
            auto s = weak.lock();
            if (s && s->channel_ && s->channelGeneration_ == generation) s->channel_->send(FrameReleased{frameId});
        });
    };
    auto received = FrameTransfer::receive(frame.frame, std::move(fd), std::move(onRelease), &surfaces_);
    // A picture that cannot be received ends the whole connection, not just this stream.
    if (!received) {
        channel_->close(received.error());
        return;
    }
    auto sample = std::move(received).value();
    auto it = streams_.find(frame.streamId);
    if (it == streams_.end()) return;
    auto queue = it->second.queue.lock();
    // With no queue left to take it, or one that refuses it, the picture is dropped and the reader
    // is not called.
    if (!queue || !queue->push(std::move(sample))) return;
    const auto& local = it->second;
    // The flag is tested here before queueing and again when the callback runs, since the stream
    // may be stopped in between. The job holds its own copies, so it still works if the stream's
    // entry has been erased by then.
    if (local.queueAltered && *local.alterable)
        callbackQueue_->async([alterable = local.alterable, queueAltered = local.queueAltered] {
            if (*alterable) queueAltered();
        });
}

// ---- object model and listeners

void CMIOHardware::applyModel(Model model) {
    for (const auto& change : objects_.apply(std::move(model), channel_ ? channelGeneration_ : 0))
        listeners_.notify(change.object, {change.address});
}

CMIOStatus CMIOHardware::addPropertyListenerBlock(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                                  std::shared_ptr<dispatch::Queue> queue, ListenerBlockRef block) {
    if (!queue || !block || !*block) return kCMIOHardwareIllegalOperationError;
    if (object != kCMIOObjectSystemObject && !objects_.contains(object)) return kCMIOHardwareBadObjectError;
    // Registered before the connection attempt: if that fails, scheduleReconnect finds a listener
    // and keeps retrying, and if it succeeds, the first model's changes reach this block.
    listeners_.add(object, address, std::move(queue), std::move(block));
    // A listener wants to hear about the service coming, so try to reach it now.
    loop_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->channel_) return;
        {
            dispatch::MutexLocker lock(self->stateLock);
            if (self->link_ != Link::disconnected) return;
            self->link_ = Link::connecting;
        }
        self->connectNow();
    });
    return kCMIOHardwareNoError;
}

CMIOStatus CMIOHardware::removePropertyListenerBlock(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                                     const std::shared_ptr<dispatch::Queue>& queue,
                                                     const ListenerBlockRef& block) {
    return listeners_.remove(object, address, queue, block) ? kCMIOHardwareNoError : kCMIOHardwareIllegalOperationError;
}

// ---- calls

Reply CMIOHardware::call(Request request, uint64_t generation) {
    // The reply would be delivered on this same thread, so waiting for it here could not end
    // before the timeout.
    if (loop_->isCurrent()) return Reply{0, kCMIOHardwareIllegalOperationError, {}};
    // Shared by the caller and the loop, so it stays valid for a late reply after the caller has
    // given up.
    auto waiter = std::make_shared<Waiter>();
    loop_->async([weak = weak_from_this(), request, generation, waiter]() mutable {
        auto self = weak.lock();
        auto finish = [&](CMIOStatus status) {
            dispatch::MutexLocker lock(waiter->lock);
            waiter->reply = Reply{0, status, {}};
            waiter->done.notify_all();
        };
        if (!self) return finish(kCMIOHardwareNotRunningError);
        // The ids in the request belong to a connection that is gone; on the present one they
        // could name a different object.
        if (!self->channel_ || self->channelGeneration_ != generation) return finish(kCMIOHardwareBadObjectError);
        request.requestId = self->nextRequestId_++;
        // After the counter wraps, 0 is skipped, as replies made up locally carry that id.
        if (request.requestId == 0) request.requestId = self->nextRequestId_++;
        self->waiting_[request.requestId] = waiter;
        if (!self->channel_->send(request)) {
            self->waiting_.erase(request.requestId);
            finish(kCMIOHardwareNotRunningError);
        }
    });
    dispatch::MutexLocker lock(waiter->lock);
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    while (!waiter->reply)
        if (waiter->done.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
    // Tests the reply rather than the wait's result, so one that arrives just as the deadline
    // passes still counts.
    if (!waiter->reply) return Reply{0, kCMIOHardwareUnspecifiedError, {}};
    return *waiter->reply;
}

// Answers from the mirrored model where it can and asks the service otherwise. The output is
// written only on success, so on an error the caller's value is unchanged.
CMIOStatus CMIOHardware::getPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                         CMIOPropertyValue* data) {
    if (!data) return kCMIOHardwareIllegalOperationError;
    ensureConnected();
    if (object == kCMIOObjectSystemObject) {
        if (address.mSelector != kCMIOHardwarePropertyDevices) return kCMIOHardwareUnknownPropertyError;
        *data = objects_.devices();
        return kCMIOHardwareNoError;
    }
    auto target = objects_.remote(object);
    if (!target) return kCMIOHardwareBadObjectError;
    if (auto known = objects_.modelAnswer(*target, address.mSelector)) {
        *data = std::move(*known);
        return kCMIOHardwareNoError;
    }
    Request request;
    request.operation = Operation::get;
    request.objectId = target->id;
    request.address = address;
    auto reply = call(request, target->generation);
    if (reply.status == kCMIOHardwareNoError) *data = std::move(reply.value);
    return reply.status;
}

CMIOStatus CMIOHardware::getPropertyDataSize(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                             uint32_t* size) {
    if (!size) return kCMIOHardwareIllegalOperationError;
    CMIOPropertyValue value;
    const CMIOStatus status = getPropertyData(object, address, &value);
    // Measured from a full fetch of the value, so asking for the size can cost the same round trip
    // as asking for the data.
    if (status == kCMIOHardwareNoError) *size = propertyDataSize(value);
    return status;
}

CMIOStatus CMIOHardware::setPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                         const CMIOPropertyValue& data) {
    ensureConnected();
    if (object == kCMIOObjectSystemObject)
        return address.mSelector == kCMIOHardwarePropertyDevices ? kCMIOHardwareIllegalOperationError
                                                                 : kCMIOHardwareUnknownPropertyError;
    auto target = objects_.remote(object);
    if (!target) return kCMIOHardwareBadObjectError;
    // Whatever the mirrored model answers is read-only for clients, so it is refused without
    // asking the service.
    if (objects_.modelAnswer(*target, address.mSelector)) return kCMIOHardwareIllegalOperationError;
    if (auto* text = std::get_if<std::string>(&data); text && text->size() > CameraMessageCodec::kMaxText)
        return kCMIOHardwareBadPropertySizeError;
    Request request;
    request.operation = Operation::set;
    request.objectId = target->id;
    request.address = address;
    request.value = data;
    return call(request, target->generation).status;
}

bool CMIOHardware::hasProperty(CMIOObjectID object, const CMIOObjectPropertyAddress& address) {
    ensureConnected();
    if (object == kCMIOObjectSystemObject) return address.mSelector == kCMIOHardwarePropertyDevices;
    auto target = objects_.remote(object);
    if (!target) return false;
    if (objects_.modelAnswer(*target, address.mSelector)) return true;
    Request request;
    request.operation = Operation::has;
    request.objectId = target->id;
    request.address = address;
    auto reply = call(request, target->generation);
    // Only a successful reply holding the number 1 counts as yes; a timeout, an error or a value
    // of another type reads as no.
    auto* has = std::get_if<uint32_t>(&reply.value);
    return reply.status == kCMIOHardwareNoError && has && *has == 1;
}

CMIOStatus CMIOHardware::streamCopyBufferQueue(CMIOStreamID stream, std::function<void()> queueAltered,
                                               std::shared_ptr<StreamBufferQueue>* queue) {
    if (!queue) return kCMIOHardwareIllegalOperationError;
    ensureConnected();
    auto target = objects_.remote(stream);
    if (!target) return kCMIOHardwareBadObjectError;
    const auto direction = objects_.streamDirection(*target);
    if (!direction) return kCMIOHardwareBadStreamError;
    Request request;
    request.operation = Operation::copyBufferQueue;
    request.objectId = target->id;
    auto reply = call(request, target->generation);
    if (reply.status != kCMIOHardwareNoError) return reply.status;
    const auto* capacity = std::get_if<uint32_t>(&reply.value);
    // Accepts 1 to 64; a reply of 0 or 65, or one that is not a number, yields no queue.
    if (!capacity || *capacity == 0 || *capacity > 64) return kCMIOHardwareUnspecifiedError;

    const bool sink = *direction == kCMIOStreamDirectionSink;
    StreamBufferQueue::Sender sender;
    if (sink)
        sender = [weak = weak_from_this(), generation = target->generation, id = target->id](
                     media::SampleBuffer::Ptr sample) {
            if (auto self = weak.lock()) self->sendSinkBuffer(generation, id, std::move(sample));
        };
    std::shared_ptr<StreamBufferQueue> made(new StreamBufferQueue(
        sink ? StreamBufferQueue::Direction::sink : StreamBufferQueue::Direction::source, int32_t(*capacity),
        std::move(sender)));
    // The connection may have closed since the reply. The caller then still receives a queue and a
    // success status, but the queue is already inactive.
    loop_->sync([&] {
        if (!channel_ || channelGeneration_ != target->generation) {
            made->deactivate();
            return;
        }
        auto& local = streams_[target->id];
        // A stream has one live queue per connection: copying it again deactivates the earlier
        // one. The entry refers to the queue weakly, so the caller must hold it for pictures to be
        // delivered.
        if (auto previous = local.queue.lock()) previous->deactivate();
        local = LocalStream{made, std::move(queueAltered)};
    });
    *queue = std::move(made);
    return kCMIOHardwareNoError;
}

void CMIOHardware::sendSinkBuffer(uint64_t generation, uint32_t stream, media::SampleBuffer::Ptr sample) {
    // A buffer of a stream stopped meanwhile (its queue is inactive by now) still goes: the
    // service answers one that crossed a stop with its consumed and released messages.
    auto frame = FrameTransfer::describe(*sample);
    if (!frame) return;
    const int fd = sample->imageBuffer()->surface()->fd();
    std::shared_ptr<MessageChannel> channel;
    uint32_t bufferId = 0;
    {
        // Kept before it is sent: the release may come back before send() returns.
        dispatch::MutexLocker lock(sinkLock);
        if (!sinkChannel_ || sinkGeneration_ != generation) return; // its queue was deactivated
        // Copied so that the send happens outside sinkLock and the channel stays alive even if
        // forgetSinkChannel runs meanwhile.
        channel = sinkChannel_;
        bufferId = nextBufferId_++;
        if (bufferId == 0) bufferId = nextBufferId_++;
        // Keeps the buffer's memory in place until the service reports this id in BufferReleased
        // or the connection ends.
        sinkBuffers_[bufferId] = sample;
    }
    if (channel->send(SinkBuffer{stream, bufferId, *frame}, fd, sample)) return;
    // Declared before the lock, so it is destroyed after it: erasing the entry drops one
    // reference, and the last one goes once sinkLock is free.
    media::SampleBuffer::Ptr unsent = std::move(sample);
    dispatch::MutexLocker lock(sinkLock);
    sinkBuffers_.erase(bufferId);
}

void CMIOHardware::forgetSinkChannel() {
    std::map<uint32_t, media::SampleBuffer::Ptr> released; // let go after the lock
    std::shared_ptr<MessageChannel> channel;
    // Taken last and so released first: locals are destroyed in reverse order, and the swapped-out
    // channel and buffers go only after the unlock.
    dispatch::MutexLocker lock(sinkLock);
    channel.swap(sinkChannel_);
    released.swap(sinkBuffers_);
}

CMIOStatus CMIOHardware::streamCall(Operation operation, CMIODeviceID device, CMIOStreamID stream) {
    ensureConnected();
    auto d = objects_.remote(device);
    auto s = objects_.remote(stream);
    if (!d) return kCMIOHardwareBadDeviceError;
    // Both ids must come from the same connection; a stream remembered from before a reconnect
    // does not match a device found after it.
    if (!s || s->generation != d->generation) return kCMIOHardwareBadStreamError;
    Request request;
    request.operation = operation;
    request.objectId = d->id;
    request.streamId = s->id;
    return call(request, d->generation).status;
}

CMIOStatus CMIOHardware::deviceStartStream(CMIODeviceID device, CMIOStreamID stream) {
    const CMIOStatus status = streamCall(Operation::startStream, device, stream);
    // Callbacks are enabled after the service has agreed. On a restart, pictures arriving before
    // this point are queued without calling the reader.
    if (status == kCMIOHardwareNoError)
        if (auto s = objects_.remote(stream))
            withLocalStream(*s, [](LocalStream& local) { *local.alterable = true; });
    return status;
}

// Waits for the loop, so the change is in force on return. It does nothing if the connection has
// changed or no queue was copied for the stream.
void CMIOHardware::withLocalStream(const Remote& stream, const std::function<void(LocalStream&)>& change) {
    loop_->sync([&] {
        if (channelGeneration_ != stream.generation) return;
        if (auto it = streams_.find(stream.id); it != streams_.end()) change(it->second);
    });
}

CMIOStatus CMIOHardware::deviceStopStream(CMIODeviceID device, CMIOStreamID stream) {
    // Whatever the service answers, the stream's callback is over once this returns: none
    // is queued from now on, a queued one finds the flag cleared, and the sync below waits
    // out one that is running (inline when a callback stops its own stream).
    const auto remote = objects_.remote(stream);
    // The order matters: receiveFrame tests the flag on the loop, so once this returns it posts no
    // further callback, and the wait on the callback queue then covers the last one.
    if (remote) withLocalStream(*remote, [](LocalStream& local) { *local.alterable = false; });
    callbackQueue_->sync([] {});
    const CMIOStatus status = streamCall(Operation::stopStream, device, stream);
    // Pictures that arrived before the answer and were never dequeued would keep the reader's
    // share of lent pictures taken, and a restarted stream would deliver nothing.
    if (remote)
        withLocalStream(*remote, [](LocalStream& local) {
            if (auto queue = local.queue.lock()) queue->discardPictures();
        });
    // The extension may free the memory of its pictures now: do not hold it (a stream still
    // running maps its pictures again).
    loop_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->surfaces_.clear();
    });
    return status;
}

// An error and a value of another type both give an empty list, so a caller cannot tell them from
// an object that has none.
std::vector<CMIOObjectID> CMIOHardware::objectList(CMIOObjectID object, uint32_t selector) {
    CMIOPropertyValue value;
    if (getPropertyData(object, global(selector), &value) != kCMIOHardwareNoError) return {};
    auto* ids = std::get_if<std::vector<CMIOObjectID>>(&value);
    return ids ? *ids : std::vector<CMIOObjectID>{};
}

std::optional<std::string> CMIOHardware::text(CMIOObjectID object, uint32_t selector) {
    CMIOPropertyValue value;
    if (getPropertyData(object, global(selector), &value) != kCMIOHardwareNoError) return std::nullopt;
    auto* s = std::get_if<std::string>(&value);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

} // namespace qv::camera
