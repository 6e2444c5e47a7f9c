#pragma once

#include "platform/camera/CMIOListenerRegistry.h"
#include "platform/camera/CMIOObjectPropertyAddress.h"
#include "platform/camera/CMIOObjectTable.h"
#include "platform/camera/CMIOPropertyValue.h"
#include "platform/camera/CMIOStatus.h"
#include "platform/camera/CameraMessage.h"
#include "platform/camera/StreamBufferQueue.h"
#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/log/Logger.h"
#include "platform/media/SurfaceCache.h"
#include "platform/sys/ConnectionWitness.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::dispatch {
class IoLoop;
}

namespace qv::camera {

class MessageChannel;

// The camera device layer as an application sees it (the CoreMediaIO hardware-object
// interface): the system object (kCMIOObjectSystemObject) lists the devices ('dev#'); devices
// have a UID, a name, streams and custom properties; streams have a name, a direction and
// formats. Behind it is a connection to the user's camera service, made on first use and
// made again after the service went away; while no service answers, the device list is
// empty (status 0) and other objects do not exist.
//
// Every call blocks the caller until the service answered (at most a few seconds); listener
// blocks run on the queue given with them, queue-altered callbacks on the hardware's callback
// queue. Thread-safe: calls may come from any thread (callbacks included) but the hardware's
// own I/O queue.
//
// This class is the connection and the call machinery; the ids and the object model are kept
// by a CMIOObjectTable, the listeners by a CMIOListenerRegistry.
//
// Object ids are this process's: a device that disappears and comes back (or a service that
// restarts) gets new ids.
class CMIOHardware : public std::enable_shared_from_this<CMIOHardware> {
public:
    using ListenerBlock = CMIOListenerRegistry::Block;
    using ListenerBlockRef = CMIOListenerRegistry::BlockRef;

    // The process-wide instance, at CameraServiceAddress::socketPath().
    static std::shared_ptr<CMIOHardware> shared();
    // An instance of its own (tools, tests), optionally at another socket.
    static std::shared_ptr<CMIOHardware> create(std::optional<std::filesystem::path> socketPath = std::nullopt);
    ~CMIOHardware();
    CMIOHardware(const CMIOHardware&) = delete;
    CMIOHardware& operator=(const CMIOHardware&) = delete;

    CMIOStatus getPropertyDataSize(CMIOObjectID object, const CMIOObjectPropertyAddress& address, uint32_t* size);
    CMIOStatus getPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                               CMIOPropertyValue* data);
    CMIOStatus setPropertyData(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                               const CMIOPropertyValue& data);
    bool hasProperty(CMIOObjectID object, const CMIOObjectPropertyAddress& address);

    // The block runs on `queue` after the property changed (for the system object's 'dev#':
    // whenever the device list changed, including when the service came or went). Removal
    // takes the same object, address, queue and block; once it returns on that queue the
    // block never runs again.
    CMIOStatus addPropertyListenerBlock(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                        std::shared_ptr<dispatch::Queue> queue, ListenerBlockRef block);
    CMIOStatus removePropertyListenerBlock(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                           const std::shared_ptr<dispatch::Queue>& queue,
                                           const ListenerBlockRef& block);

    // The stream's buffer queue (see StreamBufferQueue). `queueAltered`, if set, runs on the
    // hardware's callback queue after pictures arrive in a source queue, while the stream is
    // started: once deviceStopStream returns it never runs again (not even one that was
    // already queued) until the stream is started again, so its captures may go then. The
    // pictures a stopped source queue still holds are let go when the stop returns: they are
    // stale by a restart, and the extension lends a reader only a few pictures at a time.
    CMIOStatus streamCopyBufferQueue(CMIOStreamID stream, std::function<void()> queueAltered,
                                     std::shared_ptr<StreamBufferQueue>* queue);
    // Starting a sink goes through the extension's sink authorization (refusal:
    // kCMIOHardwareIllegalOperationError); a source starts delivering into its buffer queue.
    CMIOStatus deviceStartStream(CMIODeviceID device, CMIOStreamID stream);
    CMIOStatus deviceStopStream(CMIODeviceID device, CMIOStreamID stream);

    // Conveniences over getPropertyData (global scope, main element): a list of ids (empty on
    // failure) and a text (nothing on failure).
    std::vector<CMIOObjectID> objectList(CMIOObjectID object, uint32_t selector);
    std::optional<std::string> text(CMIOObjectID object, uint32_t selector);

    // Closes the connection now (later calls connect again).
    void disconnect();

private:
    enum class Link { disconnected, connecting, connected };
    using Remote = CMIOObjectTable::Remote;
    struct Waiter {
        dispatch::Mutex lock;
        std::condition_variable done;
        std::optional<message::Reply> reply GUARDED_BY(lock);
    };
    struct LocalStream {
        std::weak_ptr<StreamBufferQueue> queue;
        std::function<void()> queueAltered;
        // Cleared by a stop before it waits out a callback in flight; a queued callback
        // checks it again before it runs.
        std::shared_ptr<std::atomic<bool>> alterable = std::make_shared<std::atomic<bool>>(true);
    };

    explicit CMIOHardware(std::optional<std::filesystem::path> socketPath);
    void initialize();

    // Any thread but the I/O queue.
    bool ensureConnected();
    message::Reply call(message::Request request, uint64_t generation);
    // A start or stop of a device's stream, as the service answered it.
    CMIOStatus streamCall(message::Operation operation, CMIODeviceID device, CMIOStreamID stream);

    // I/O queue.
    void connectNow();
    void onMessage(uint64_t generation, CameraMessage&& message, std::vector<io::UniqueFd>&& fds);
    void onClosed(uint64_t generation, const std::string& reason, bool orderly);
    void applyModel(message::Model model);
    void receiveFrame(message::SourceFrame&& frame, io::UniqueFd fd);
    void scheduleReconnect();
    // Any thread but the I/O queue: runs `change` on the stream's local state, on the I/O
    // queue, when the stream is still of the current connection.
    void withLocalStream(const Remote& stream, const std::function<void(LocalStream&)>& change);
    // The sink queue's producer thread (any but the I/O queue's): sends the buffer from there
    // when the connection is still `generation`'s, and keeps it until the service releases it.
    void sendSinkBuffer(uint64_t generation, uint32_t stream, media::SampleBuffer::Ptr sample);
    // I/O queue: the connection ended; its sink buffers are let go.
    void forgetSinkChannel();

    const std::optional<std::filesystem::path> socketPath_;
    const log::Logger logger_;
    std::shared_ptr<dispatch::IoLoop> loop_;
    std::shared_ptr<dispatch::SerialQueue> callbackQueue_;

    // I/O queue.
    std::shared_ptr<MessageChannel> channel_;
    // The process that made channel_'s connection, when this one is not dumpable (see
    // sys::ConnectionWitness); ended with the connection.
    std::optional<sys::ConnectionWitness> witness_;
    std::map<uint32_t, std::shared_ptr<Waiter>> waiting_;
    uint32_t nextRequestId_ = 1;
    std::map<uint32_t, LocalStream> streams_; // by remote stream id
    media::SurfaceCache surfaces_; // the memory of the source pictures received
    uint64_t channelGeneration_ = 0;
    bool reconnectScheduled_ = false;
    bool loggedUnreachable_ = false;

    // Shared with callers (each has a lock of its own).
    CMIOObjectTable objects_;
    CMIOListenerRegistry listeners_;

    // Shared with the sink queues' producers, which send their buffers from their own thread
    // (a hop to the I/O queue per picture saved). Set on the I/O queue.
    dispatch::Mutex sinkLock;
    std::shared_ptr<MessageChannel> sinkChannel_ GUARDED_BY(sinkLock); // channel_ while it is open
    uint64_t sinkGeneration_ GUARDED_BY(sinkLock) = 0;
    uint32_t nextBufferId_ GUARDED_BY(sinkLock) = 1;
    std::map<uint32_t, media::SampleBuffer::Ptr> sinkBuffers_ GUARDED_BY(sinkLock); // sent, not yet released

    // Shared with callers.
    mutable dispatch::Mutex stateLock;
    std::condition_variable linkChanged_;
    Link link_ GUARDED_BY(stateLock) = Link::disconnected;
    uint64_t generation_ GUARDED_BY(stateLock) = 0;
};

} // namespace qv::camera
