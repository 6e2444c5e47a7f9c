/*
 * Runs the camera service on a Unix socket: it accepts clients, shows them a model of devices and
 * streams, and moves pictures between them and the streams. State is split by queue. Connections,
 * objects, model, readers and sinks belong to the I/O queue; accepted clients and the drivers that
 * decide when a source starts or stops belong to the client queue. Work crosses over through onIo
 * and onClientQueue, so a start request goes from I/O to client queue and back, and the last step
 * looks its ids up again because connection or stream may have gone meanwhile.
 */
#include "platform/camera/CameraService.h"

#include "platform/camera/CMIOExtensionDevice.h"
#include "platform/camera/CMIOExtensionProvider.h"
#include "platform/camera/CMIOStatus.h"
#include "platform/camera/CameraMessageCodec.h"
#include "platform/camera/FrameTransfer.h"
#include "platform/camera/ObjectPropertyAccess.h"
#include "platform/dispatch/GlobalQueue.h"
#include "platform/sys/SafeFile.h"
#include "platform/sys/Timing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv::camera {

using namespace message;

namespace {

// Bounds how late an expired lease is noticed: with a lease of 1000 ms and a check every 250 ms,
// the memory is let go roughly 1000 to 1250 ms after the picture was sent.
constexpr auto kLeaseCheckInterval = std::chrono::milliseconds(250);
constexpr auto kAdmissionCheckInterval = std::chrono::milliseconds(250);

// Builds a random UUID of version 4 in upper case. The masks set the version and variant bits: a
// random 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8. The text has 32 digits and 4 hyphens, and
// with the terminator that fills the 37 characters.
std::string newClientID() {
    std::random_device random;
    uint8_t b[16];
    for (auto& v : b)
        v = uint8_t(random());
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// Cuts by bytes to the length the codec accepts for names, so that a long device or stream name
// does not make a message the other side rejects: 1500 bytes become the first 1024.
std::string bounded(const std::string& text) {
    return text.size() <= CameraMessageCodec::kMaxNameText ? text : text.substr(0, CameraMessageCodec::kMaxNameText);
}

std::string describeClient(const CMIOExtensionClient::Ptr& client) {
    return client && client->signingID() ? *client->signingID() : "none";
}

} // namespace

// Posts work to the I/O queue and runs it only if the service still exists. The strong reference
// is held while f runs, which is what lets the callers capture a bare this.
template <class F> void CameraService::onIo(F&& f) {
    loop_->async([weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
        if (auto self = weak.lock()) f();
    });
}

// The same guard for the client queue. Work posted from the I/O queue runs here in the order it
// was posted; starting and stopping streams relies on that, since a clean-up posted later must
// find what an earlier start recorded.
template <class F> void CameraService::onClientQueue(F&& f) {
    clientQueue_->async([weak = weak_from_this(), f = std::forward<F>(f)]() mutable {
        if (auto self = weak.lock()) f();
    });
}

// What stands at the socket's path while this service holds the service lock is not a
// camera service's: a socket left by a crash (nobody answers), a socket some other program
// listens on (a squatter), or anything else left by a mistake or a copy (a file, a link, a
// directory, a FIFO). In a folder of this user that nobody else may write, it is removed with a
// line naming what it was, and the service listens in its place; anything else is refused,
// with why.
sys::Result<void> CameraService::removeStaleFile(const std::filesystem::path& socketPath) {
    const log::Logger logger("com.lantrel.cameraservice", "service");
    struct stat file {};
    // lstat looks at a link itself and not at its target. If nothing can be found at the path
    // there is nothing to clear, and the bind that follows reports any real trouble.
    if (::lstat(socketPath.c_str(), &file) != 0) return {};
    std::string what;
    if (S_ISSOCK(file.st_mode)) {
        what = "a stale socket nobody answered on";
        io::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = socketPath.string();
        // The path must be shorter than the field, so that a zero byte of the cleared structure
        // remains as its end. A longer path is not probed and keeps the first description.
        if (probe && text.size() < sizeof address.sun_path) {
            std::memcpy(address.sun_path, text.data(), text.size());
            // A connection that succeeds means some process is listening. The probe only improves
            // the wording of the log line or refusal; it does not decide whether the socket is
            // removed.
            if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                ucred peer{};
                socklen_t length = sizeof peer;
                const bool known = ::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
                what = "the socket of another program listening there" +
                       (known ? " (pid " + std::to_string(peer.pid) + ", uid " + std::to_string(peer.uid) + ")"
                              : std::string()) +
                       ", which is not a camera service (it does not hold the service lock)";
            }
        }
    }
    auto cleared = sys::SafeFile::clearFor(socketPath, S_IFSOCK);
    if (!cleared) return sys::Failure("cannot listen on " + socketPath.string() + ": " + cleared.error());
    // An empty description means the path held something other than a socket, and clearFor
    // supplies the words for it. A socket was described above and still has to be removed here.
    if (what.empty()) {
        what = *cleared;
    } else {
        // Removing needs the socket and its folder to belong to this user and the folder to be
        // closed to writes by others: mode 0755 passes, while 0775 has the group write bit and is
        // refused.
        struct stat folder {};
        if (file.st_uid != ::geteuid() || ::stat(socketPath.parent_path().c_str(), &folder) != 0 ||
            folder.st_uid != ::geteuid() || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return sys::Failure("cannot listen on " + socketPath.string() + ": " + what +
                                " is there, and it is not this service's to remove");
        // A socket that disappeared between the check and the unlink counts as removed.
        if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT)
            return sys::Failure("cannot listen on " + socketPath.string() + ": cannot remove " + what + ": " +
                                std::strerror(errno));
    }
    if (!what.empty())
        logger.error("camera service: removed " + what + " that stood at " + socketPath.string() +
                     " in place of its socket");
    return {};
}

// Only stores what it is given. The lock, loop, queue, sinks, admission and readers are filled in
// by start, so an object made without it is not ready for any other call.
CameraService::CameraService(std::weak_ptr<CMIOExtensionProvider> provider,
                             std::shared_ptr<dispatch::SerialQueue> clientQueue, ClientIdentityResolver resolver)
    : provider_(std::move(provider)), clientQueue_(std::move(clientQueue)), resolver_(std::move(resolver)),
      logger_("com.lantrel.cameraservice", "service") {}

CameraService::~CameraService() {
    if (loop_) loop_->stop();
}

// The order matters: the lock is taken first, then the path is cleared, then the listener is
// bound. Clearing without the lock could remove the socket of a running service. If a step fails,
// start returns its reason, and the lock is given up with the local result that holds it.
sys::Result<std::shared_ptr<CameraService>, CMIOExtensionError>
CameraService::start(std::weak_ptr<CMIOExtensionProvider> provider,
                     std::shared_ptr<dispatch::SerialQueue> clientQueue, ClientIdentityResolver resolver,
                     const std::filesystem::path& socketPath) {
    // Every client and every buffer in flight holds a descriptor here: take all the system
    // allows this process, not the conservative soft limit.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // Raising the soft limit as far as the hard one needs no privilege. With a soft limit of
        // 1024 and a hard one of 4096 the process may then open 4096 descriptors. A failure is
        // ignored and the old limit stays.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    auto lock = ServiceLock::acquire(socketPath);
    if (!lock)
        return sys::Failure(CMIOExtensionError::camera(CMIOExtensionErrorCode::serviceLocked, lock.error()));
    // With the service lock held, nothing but a stale file can lie at the socket's path.
    if (auto removed = removeStaleFile(socketPath); !removed)
        return sys::Failure(
            CMIOExtensionError::camera(CMIOExtensionErrorCode::cannotListen, removed.error()));
    auto listener = net::Listener::bindUnix(socketPath.string(), 64);
    if (!listener)
        return sys::Failure(CMIOExtensionError::camera(CMIOExtensionErrorCode::cannotListen,
                                                       "cannot listen on " + socketPath.string() + ": " +
                                                           std::strerror(errno)));

    std::shared_ptr<CameraService> service(
        new CameraService(std::move(provider), std::move(clientQueue), std::move(resolver)));
    // From here the service owns the lock, so the path stays reserved until stop gives it up or
    // the service is destroyed.
    service->lock_.emplace(std::move(lock).value());
    service->loop_ = dispatch::IoLoop::create("camera.service.io");
    service->deliveryQueue_ = dispatch::SerialQueue::create("camera.delivery", dispatch::QoS::userInteractive);
    CameraService* self = service.get(); // the two run on the I/O queue, inside the service's own calls
    service->sinks_.emplace(
        service->deliveryQueue_, [self](uint64_t id, const CameraMessage& message) { self->send(id, message); },
        [self](uint64_t id) {
            if (auto c = self->connections_.find(id); c != self->connections_.end()) c->second->surfaces.clear();
        });
    service->admission_.emplace(service->logger_, service->resolver_, nullptr);
    // The fan-out knows readers only by id. These two functions let it find a reader's channel and
    // tell a stream its reader count, and both do nothing harmful when the connection or the
    // stream is no longer in the maps.
    service->readers_.emplace(
        service->logger_,
        [self](uint64_t id) -> std::shared_ptr<MessageChannel> {
            auto c = self->connections_.find(id);
            return c == self->connections_.end() ? nullptr : c->second->channel;
        },
        [self](CMIOObjectID stream, size_t count) {
            if (auto o = self->objects_.find(stream); o != self->objects_.end() && o->second.stream)
                o->second.stream->setSocketReaderCount(count);
        });
    // The watch and the timers hold a weak reference. A strong one would make the service own
    // callbacks that own the service, and it would never be destroyed.
    std::weak_ptr<CameraService> weak = service;
    // Set up on the I/O queue itself, in one block. The first connection can be accepted only
    // after the block ends, so the first model is in place before any client is greeted.
    service->loop_->sync([&] {
        service->listener_.emplace(std::move(*listener));
        service->listenerWatch_ = service->loop_->watch(service->listener_->fd(), [weak](uint32_t) {
            if (auto self = weak.lock()) self->acceptAll();
        });
        service->leaseTimer_ = dispatch::TimerSource::create(service->loop_, {kLeaseCheckInterval}, [weak] {
            if (auto self = weak.lock()) self->readers_->reclaimExpiredLeases();
        });
        service->leaseTimer_->start();
        service->admissionTimer_ = dispatch::TimerSource::create(service->loop_, {kAdmissionCheckInterval}, [weak] {
            if (auto self = weak.lock()) self->sweepConnections();
        });
        service->admissionTimer_->start();
        service->rebuildModel();
    });
    service->logger_.info("camera service listening on " + socketPath.string());
    return service;
}

// Shuts down queue by queue: first the I/O state, so that no new work arises from clients, then
// the clients and running sources, then the deliveries still queued, and last the loop.
void CameraService::stop() {
    loop_->sync([this] {
        if (stopped_) return;
        stopped_ = true;
        if (listenerWatch_) loop_->unwatch(listenerWatch_);
        listenerWatch_ = 0;
        if (leaseTimer_) leaseTimer_->cancel();
        if (admissionTimer_) admissionTimer_->cancel();
        // The ids are gathered first because dropConnection erases from connections_, which would
        // break a walk over the map. Each id is looked up again, as an earlier close may have
        // removed it.
        std::vector<uint64_t> ids;
        for (auto& [id, c] : connections_)
            ids.push_back(id);
        for (auto id : ids) {
            auto it = connections_.find(id);
            if (it == connections_.end()) continue;
            auto connection = it->second;
            // An open channel is closed and reports back through its own handler. A connection
            // that was never given a channel, or whose channel is closed already, has no such
            // report to come and is dropped directly.
            if (connection->channel && connection->channel->isOpen())
                connection->channel->close("camera service stopped", true);
            else
                dropConnection(id, {"camera service stopped", true});
        }
        // Sinks and readers are cleared while objects_ is still filled: the fan-out reports a
        // count of 0 for each stream that was read, and that report finds the stream through
        // objects_.
        sinks_->clear();
        readers_->clear();
        listener_.reset();
        objects_.clear();
        model_ = {};
    });
    // Runs behind the clean-ups dropConnection has already posted to this queue, so it handles
    // only what they left: clients still accepted, and streams that still have a reader or a
    // feeding client.
    clientQueue_->sync([this] {
        auto source = providerSource();
        for (auto& [id, client] : acceptedClients_)
            if (source) source->disconnectClient(client);
        acceptedClients_.clear();
        for (auto& [id, d] : drivers_) {
            // With neither a reader nor an owner the service has no start outstanding on this
            // stream, so a stop would be one too many.
            if (d.readers.empty() && d.sinkOwner == 0) continue;
            if (auto stream = d.stream.lock())
                if (auto s = stream->source()) s->stopStream();
        }
        drivers_.clear();
    });
    // An empty block on a serial queue returns only when everything queued before it has run, so
    // no delivery begun earlier is still going on when the loop stops.
    deliveryQueue_->sync([] {});
    loop_->stop();
    // Given up last, so that another service cannot take over the path while this one is still
    // finishing.
    lock_.reset();
    logger_.info("camera service stopped");
}

// Null when the provider is gone or has no source; callers must check before each use.
std::shared_ptr<CMIOExtensionProviderSource> CameraService::providerSource() const {
    auto provider = provider_.lock();
    return provider ? provider->source() : nullptr;
}

// ---- connections

void CameraService::acceptAll() {
    // Takes every waiting connection in one go, until accept reports that none is left. The
    // condition is tested each time because stop resets the listener.
    while (listener_ && !stopped_) {
        const int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up before it was accepted says nothing
            // about the next one in line, so the loop goes on. Other errors end this round.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                logger_.error(std::string("camera service: accept failed: ") + std::strerror(errno));
            return;
        }
        admit(io::UniqueFd(fd));
    }
}

// Registers the connection before its program is known. It has no channel yet, so nothing the
// client sends is read until admitted creates one. If admission refuses, the descriptor closes
// with the local socket object.
void CameraService::admit(io::UniqueFd socket) {
    // Local readers draw their ids from this same counter. Socket and local readers can therefore
    // share one set per stream without two of them having the same id.
    const uint64_t id = nextConnectionId_++;
    auto peer = admission_->accept(id, socket.get());
    if (!peer) return;
    auto connection = std::make_shared<Connection>();
    connection->id = id;
    connection->peer = peer;
    connection->socket = std::move(socket);
    connections_[id] = connection;
    // The answer is carried to the I/O queue, since identified changes connections_. Only the id
    // travels with it, so a connection removed in the meantime is simply not found.
    admission_->identify(peer, [weak = weak_from_this(), id](std::optional<std::string> signingID, bool alive) {
        if (auto self = weak.lock())
            self->onIo([self = self.get(), id, signingID = std::move(signingID), alive] {
                self->identified(id, signingID, alive);
            });
    });
}

// Sums up a connection for the admission rules. It counts as busy while a request is unanswered,
// while it reads a stream or while it feeds a sink. Without a channel there is nothing to report
// yet.
std::optional<CameraServiceAdmission::Activity> CameraService::activityOf(uint64_t id) const {
    auto it = connections_.find(id);
    if (it == connections_.end() || !it->second->channel) return std::nullopt;
    const Connection& c = *it->second;
    return CameraServiceAdmission::Activity{
        c.requestsInFlight > 0 || readers_->isReading(id) || sinks_->feeds(id),
        c.client && c.client->signingID().has_value(),
        c.channel->incompleteBytes(),
        c.channel->receivedMessages(),
    };
}

void CameraService::sweepConnections() {
    if (stopped_) return;
    for (const auto& expired : admission_->sweep([this](uint64_t id) { return activityOf(id); })) {
        auto it = connections_.find(expired.id);
        if (it == connections_.end()) continue;
        auto connection = it->second;
        // With a channel, closing it leads to dropConnection, which does the log line and the
        // clean-up. Without one no such handler exists, so the connection is logged and erased
        // here.
        if (connection->channel) {
            connection->channel->close(expired.why); // dropConnection says so
            continue;
        }
        logger_.error("camera service: closing connection of pid " + std::to_string(connection->peer->pid()) +
                      " — " + expired.why);
        connections_.erase(it);
    }
}

// Second step of admission, once the program behind the socket is known or has exited. It makes
// the client object and asks the provider on the client queue whether it accepts; admitted then
// finishes on the I/O queue.
void CameraService::identified(uint64_t id, std::optional<std::string> signingID, bool alive) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    auto connection = it->second;
    if (!alive) {
        logger_.info("camera service: client pid " + std::to_string(connection->peer->pid()) +
                     " exited before it was identified");
        connections_.erase(it);
        admission_->forget(id);
        return;
    }
    connection->client = std::make_shared<CMIOExtensionClient>(newClientID(), connection->peer->pid(), signingID);
    // While the service is full, only a client that may feed a sink gets a place: ask the
    // sinks (their authorization, as at a start) whether this one may. A program that proves
    // no signing identifier never may (and asking would cost a line each time).
    std::vector<std::shared_ptr<CMIOExtensionStream>> sinks;
    // The sinks are collected here because objects_ may be read only on the I/O queue. When there
    // is room the list stays empty and no sink is asked.
    if (admission_->crowded() && signingID)
        for (const auto& [objectId, object] : objects_)
            if (object.stream && object.stream->direction() == CMIOExtensionStream::Direction::sink)
                sinks.push_back(object.stream);
    onClientQueue([this, id, client = connection->client, sinks = std::move(sinks)] {
        auto source = providerSource();
        const bool accepted = source && source->connectClient(client);
        // Recorded as soon as the provider has accepted, because from then on it is owed a
        // disconnect, even if the connection goes before admitted runs.
        if (accepted) acceptedClients_[id] = client;
        bool sinkClient = false;
        for (const auto& sink : sinks)
            if (auto s = sink->source(); !sinkClient && accepted && s && s->authorizedToStartStreamForClient(client))
                sinkClient = true;
        onIo([this, id, accepted, sinkClient] { admitted(id, accepted, sinkClient); });
    });
}

// Last step of admission. Each way out leaves the provider's view right: a client it accepted but
// that does not get a place is disconnected again, while one it refused was never recorded and
// needs nothing.
void CameraService::admitted(uint64_t id, bool accepted, bool sinkClient) {
    auto it = connections_.find(id);
    // The connection went while the provider was being asked, for example because the sweep closed
    // it. The accept is then undone on the client queue.
    if (it == connections_.end()) {
        if (accepted) onClientQueue([this, id] { connectionGoneOnClientQueue(id); });
        return;
    }
    auto connection = it->second;
    const std::string pid = std::to_string(connection->peer->pid());
    if (!accepted) {
        logger_.error("camera service: provider refused client pid " + pid);
        connections_.erase(it);
        admission_->forget(id);
        return;
    }
    const auto verdict = admission_->identified(id, sinkClient, [this](uint64_t other) { return activityOf(other); });
    if (!verdict.admitted) {
        connections_.erase(it);
        onClientQueue([this, id] { connectionGoneOnClientQueue(id); });
        return;
    }
    // When the verdict names another connection, that one is closed to free its place. Its own
    // close handler does the rest of its clean-up.
    if (verdict.evicted)
        if (auto evicted = connections_.find(*verdict.evicted); evicted != connections_.end() && evicted->second->channel)
            evicted->second->channel->close("an idle connection, closed to make room for the sink client pid " + pid);
    logger_.info("camera service: client pid " + pid + " connected (" + connection->peer->executable().string() +
                 ", signing identifier " + describeClient(connection->client) + ")");
    // The channel takes over the socket, and reading starts with the next call. From here until it
    // is dropped, the connection can be sent messages.
    connection->channel = MessageChannel::create(loop_, std::move(connection->socket));
    connection->channel->start({
        [this, id](CameraMessage&& message, std::vector<io::UniqueFd>&& fds) {
            handleMessage(id, std::move(message), std::move(fds));
        },
        [this, id](const MessageChannel::Close& close) { dropConnection(id, close); },
    });
}

// The one way out for a connection that has a channel. The entry is erased first, so a second call
// for the same id returns at once, and a send during the clean-up finds no connection. The local
// pointer keeps the object for the log line.
void CameraService::dropConnection(uint64_t id, const MessageChannel::Close& close) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    auto connection = it->second;
    connections_.erase(it);
    admission_->forget(id);
    const std::string pid = std::to_string(connection->peer->pid());
    if (close.orderly) logger_.info("camera service: client pid " + pid + " disconnected");
    else logger_.error("camera service: closing connection of pid " + pid + " — " + close.reason);

    readers_->connectionGone(id);
    sinks_->clientGone(id);
    onClientQueue([this, id] { connectionGoneOnClientQueue(id); });
}

// Releases what a client holds on the client queue. It may read several streams and feed others,
// so all drivers are looked at. A source is stopped only if this client was its last reader or fed
// the sink: with readers {4, 7}, losing 4 leaves it running.
void CameraService::connectionGoneOnClientQueue(uint64_t id) {
    for (auto& [streamId, d] : drivers_) {
        const bool lastReader = d.readers.erase(id) > 0 && d.readers.empty();
        const bool owner = d.sinkOwner == id;
        if (owner) d.sinkOwner = 0;
        if (lastReader || owner)
            if (auto stream = d.stream.lock())
                if (auto source = stream->source()) source->stopStream();
    }
    // Missing for a client the provider did not accept or that was disconnected already, which
    // keeps connect and disconnect in pairs.
    auto it = acceptedClients_.find(id);
    if (it == acceptedClients_.end()) return;
    auto client = it->second;
    acceptedClients_.erase(it);
    if (auto source = providerSource()) source->disconnectClient(client);
}

void CameraService::send(uint64_t id, const CameraMessage& message) {
    auto it = connections_.find(id);
    if (it == connections_.end() || !it->second->channel) return;
    // A copy of the pointer, so the channel outlives the call even if sending ends in the
    // connection being dropped.
    auto channel = it->second->channel;
    channel->send(message);
}

// Sends an answer and, when counted is true, takes the request off the connection's number in
// flight. It must be true exactly for requests that raised the number; otherwise the limit drifts
// and a client is cut off too early or too late.
void CameraService::reply(uint64_t id, const Reply& answer, bool counted) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    if (counted && it->second->requestsInFlight > 0) --it->second->requestsInFlight;
    send(id, answer);
}

// ---- messages

void CameraService::handleMessage(uint64_t id, CameraMessage&& message, std::vector<io::UniqueFd>&& fds) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    auto connection = it->second;
    auto& channel = *connection->channel;
    // Until the client is greeted, only a hello of the right version is accepted. The type number
    // for the log line is the position in the variant plus one: Hello has index 0 and is type 1.
    if (!connection->greeted) {
        auto* hello = std::get_if<Hello>(&message);
        if (!hello) {
            channel.close("expected hello, got " + CameraMessageCodec::typeName(uint16_t(message.index() + 1)));
            return;
        }
        if (hello->version != kProtocolVersion) {
            channel.close("protocol version " + std::to_string(hello->version) + " not supported");
            return;
        }
        connection->greeted = true;
        admission_->greeted(id);
        // The welcome goes before the model. Later models go only to greeted connections, so a
        // client's first model always comes from here.
        channel.send(Welcome{});
        channel.send(model_);
        return;
    }
    if (auto* request = std::get_if<Request>(&message)) {
        handleRequest(*connection, *request);
    } else if (auto* buffer = std::get_if<SinkBuffer>(&message)) {
        // Taking the first descriptor relies on the codec's rule that a sink buffer arrives with
        // exactly one.
        handleSinkBuffer(*connection, *buffer, std::move(fds.front()));
    } else if (auto* released = std::get_if<FrameReleased>(&message)) {
        readers_->frameReleased(id, released->frameId);
    } else {
        channel.close("unexpected " + CameraMessageCodec::typeName(uint16_t(message.index() + 1)) + " message");
    }
}

// Answers from what the I/O queue already knows, without asking the extension. An empty result
// means the property must be looked up on the client queue. That never happens for the system
// object or an unknown id, so whoever goes on may count on the object being in objects_.
std::optional<Reply> CameraService::answerLocally(const Request& r) const {
    Reply out{r.requestId, kCMIOHardwareNoError, {}};
    const auto selector = r.address.mSelector;
    // One rule for all properties answered here. For a known one, has gives 1, get gives the value
    // and set is refused as illegal. For an unknown one, has gives 0 and the others fail with the
    // unknown property status.
    auto answer = [&](bool known, CMIOPropertyValue value) {
        if (r.operation == Operation::has) out.value = uint32_t(known ? 1 : 0);
        else if (!known) out.status = kCMIOHardwareUnknownPropertyError;
        else if (r.operation == Operation::set) out.status = kCMIOHardwareIllegalOperationError;
        else out.value = std::move(value);
        return out;
    };
    if (r.objectId == kCMIOObjectSystemObject) {
        std::vector<CMIOObjectID> ids;
        for (const auto& d : model_.devices)
            ids.push_back(d.id);
        return answer(selector == kCMIOHardwarePropertyDevices, std::move(ids));
    }
    auto it = objects_.find(r.objectId);
    if (it == objects_.end()) {
        if (r.operation == Operation::has) out.value = uint32_t(0);
        else out.status = kCMIOHardwareBadObjectError;
        return out;
    }
    if (const auto& device = it->second.device) {
        if (selector == kCMIOObjectPropertyName) return answer(true, bounded(device->localizedName()));
        if (selector == kCMIODevicePropertyDeviceUID) return answer(true, bounded(device->deviceID()));
        if (selector == kCMIODevicePropertyStreams) {
            std::vector<CMIOObjectID> ids;
            for (const auto& d : model_.devices)
                if (d.id == r.objectId)
                    for (const auto& s : d.streams)
                        ids.push_back(s.id);
            return answer(true, std::move(ids));
        }
        return std::nullopt;
    }
    // An entry of objects_ holds either a device or a stream. The device case has returned above,
    // so this is a stream.
    const auto& stream = it->second.stream;
    if (selector == kCMIOObjectPropertyName) return answer(true, bounded(stream->localizedName()));
    if (selector == kCMIODevicePropertyDeviceUID) return answer(true, bounded(stream->streamID()));
    if (selector == kCMIOStreamPropertyDirection)
        return answer(true, stream->direction() == CMIOExtensionStream::Direction::source ? kCMIOStreamDirectionSource
                                                                                          : kCMIOStreamDirectionSink);
    return std::nullopt;
}

void CameraService::answerOnClientQueue(Connection& connection, const Request& r) {
    // Counted before any work is posted, so a client that sends faster than the extension answers
    // is closed instead of filling the client queue. The reply takes the request off again.
    if (++connection.requestsInFlight > kMaxRequestsInFlight) {
        connection.channel->close("too many requests in flight");
        return;
    }
    // Copied, so that the device or stream stays alive for the posted block even if the model is
    // rebuilt before it runs. The lookup cannot fail, since answerLocally has already dealt with
    // unknown ids.
    const Object object = objects_.at(r.objectId);
    if (r.operation == Operation::set && !stillRunsIdentifiedProgram(connection, "write a property")) {
        reply(connection.id, {r.requestId, kCMIOHardwareIllegalOperationError, {}}, true);
        return;
    }
    onClientQueue([this, id = connection.id, r, object, client = connection.client,
                   pid = connection.peer->pid()] {
        Reply out{r.requestId, kCMIOHardwareNoError, {}};
        if (r.operation == Operation::set && object.device) {
            auto source = object.device->source();
            if (source && !source->authorizedToSetPropertiesForClient(client)) {
                logger_.info("camera service: client pid " + std::to_string(pid) +
                             " not authorized to write properties of " + object.device->localizedName());
                out.status = kCMIOHardwareIllegalOperationError;
                onIo([this, id, out] { reply(id, out, true); });
                return;
            }
        }
        auto run = [&](const auto& target) {
            switch (r.operation) {
            case Operation::has: out.value = uint32_t(ObjectPropertyAccess::has(target, r.address) ? 1 : 0); break;
            case Operation::get: {
                auto answer = ObjectPropertyAccess::get(target, r.address);
                out.status = answer.status;
                out.value = std::move(answer.value);
                break;
            }
            case Operation::set: out.status = ObjectPropertyAccess::set(target, r.address, r.value); break;
            default: out.status = kCMIOHardwareIllegalOperationError; break;
            }
        };
        if (object.device) run(*object.device);
        else run(*object.stream);
        onIo([this, id, out] { reply(id, out, true); });
    });
}

void CameraService::handleRequest(Connection& connection, const Request& r) {
    switch (r.operation) {
    case Operation::has:
    case Operation::get:
    case Operation::set:
        if (auto local = answerLocally(r)) reply(connection.id, *local, false);
        else answerOnClientQueue(connection, r);
        return;
    // Gives the depth of the queue between client and stream. For a source it is the number of
    // frames a reader may hold, 3, and is answered at once. For a sink the stream itself is asked,
    // which must happen on the client queue, so that request is counted as in flight.
    case Operation::copyBufferQueue: {
        auto it = objects_.find(r.objectId);
        if (it == objects_.end() || !it->second.stream) {
            reply(connection.id, {r.requestId, kCMIOHardwareBadStreamError, {}}, false);
            return;
        }
        auto stream = it->second.stream;
        if (stream->direction() == CMIOExtensionStream::Direction::source) {
            reply(connection.id, {r.requestId, kCMIOHardwareNoError, uint32_t(kReaderFramesInFlight)}, false);
            return;
        }
        if (++connection.requestsInFlight > kMaxRequestsInFlight) {
            connection.channel->close("too many requests in flight");
            return;
        }
        onClientQueue([this, id = connection.id, requestId = r.requestId, stream] {
            const uint32_t capacity = ObjectPropertyAccess::sinkQueueCapacity(*stream);
            onIo([this, id, requestId, capacity] { reply(id, {requestId, kCMIOHardwareNoError, capacity}, true); });
        });
        return;
    }
    case Operation::startStream:
    case Operation::stopStream: {
        CMIOStatus status = kCMIOHardwareNoError;
        const Object* stream = findStreamOfDevice(r, &status);
        if (!stream) {
            reply(connection.id, {r.requestId, status, {}}, false);
            return;
        }
        // Raised here for both operations, so each path through startStream and stopStream that
        // keeps the connection must end in a counted reply.
        if (++connection.requestsInFlight > kMaxRequestsInFlight) {
            connection.channel->close("too many requests in flight");
            return;
        }
        if (r.operation == Operation::startStream) startStream(connection, r, *stream);
        else stopStream(connection, r, *stream);
        return;
    }
    }
}

// Checks that the stream belongs to the device named in the request: stream 12 of device 10, asked
// for under device 11, gives the bad stream status. The pointer leads into objects_ and is valid
// only until the model is next rebuilt, so users copy what they need before posting work.
const CameraService::Object* CameraService::findStreamOfDevice(const Request& r, CMIOStatus* status) const {
    auto device = objects_.find(r.objectId);
    if (device == objects_.end() || !device->second.device) {
        *status = kCMIOHardwareBadDeviceError;
        return nullptr;
    }
    auto stream = objects_.find(r.streamId);
    if (stream == objects_.end() || !stream->second.stream || stream->second.deviceId != r.objectId) {
        *status = kCMIOHardwareBadStreamError;
        return nullptr;
    }
    return &stream->second;
}

// ---- stream start and stop

bool CameraService::stillRunsIdentifiedProgram(Connection& connection, const std::string& act) {
    auto change = connection.peer->programChange();
    if (!change) return true;
    logger_.error("camera service: client pid " + std::to_string(connection.peer->pid()) + " may not " + act +
                  ": it was identified running " + connection.peer->executable().string() + " and " + *change);
    return false;
}

void CameraService::startStream(Connection& connection, const Request& r, const Object& object) {
    auto stream = object.stream;
    const CMIOObjectID streamId = stream->objectID();
    const uint64_t id = connection.id;
    const uint32_t requestId = r.requestId;
    // Who feeds a sink is judged on the program the client runs now, not the one it ran when
    // it connected.
    if (stream->direction() == CMIOExtensionStream::Direction::sink &&
        !stillRunsIdentifiedProgram(connection, "start " + stream->localizedName())) {
        reply(id, {requestId, kCMIOHardwareIllegalOperationError, {}}, true);
        return;
    }
    const std::string pid = std::to_string(connection.peer->pid());
    // The decision is made on the client queue, where drivers_ lives, so two starts of one stream
    // are handled one after the other and cannot both find it idle.
    onClientQueue([this, stream, streamId, id, requestId, client = connection.client, pid] {
        auto& drivers = drivers_[streamId];
        drivers.stream = stream;
        CMIOStatus status = kCMIOHardwareNoError;
        auto source = stream->source();
        const bool isSource = stream->direction() == CMIOExtensionStream::Direction::source;
        // Starting again what this client already reads or feeds succeeds without touching the
        // source, so the source is not started twice for one client.
        const bool already = isSource ? drivers.readers.count(id) > 0 : drivers.sinkOwner == id;
        if (already) {
        } else if (!source) {
            status = kCMIOHardwareBadStreamError;
        } else if (!isSource && drivers.sinkOwner != 0) {
            status = kCMIOHardwareIllegalOperationError; // another client feeds this sink
        } else if (!source->authorizedToStartStreamForClient(client)) {
            logger_.info("camera service: client pid " + pid + " not authorized to start stream " + stream->localizedName());
            status = kCMIOHardwareIllegalOperationError;
        } else if (isSource) {
            // Only the first reader starts the source. With readers {4} already there, reader 7 is
            // just added; if the set is empty and the source fails to start, nothing is recorded.
            if (!drivers.readers.empty() || source->startStream())
                drivers.readers.insert(id);
            else status = kCMIOHardwareUnspecifiedError;
        } else {
            const uint32_t capacity = ObjectPropertyAccess::sinkQueueCapacity(*stream);
            // The I/O side learns the owner before the source hears of the start, so that the
            // extension's first consume request finds it.
            onIo([this, streamId, id, capacity] {
                // Both may have gone while this block waited, and a sink must not be assigned to a
                // client that will send nothing more.
                if (!objects_.count(streamId) || !connections_.count(id)) return;
                sinks_->assign(streamId, id, capacity);
            });
            if (source->startStream()) {
                drivers.sinkOwner = id;
            } else {
                status = kCMIOHardwareUnspecifiedError;
                // Takes back the assignment posted above. Both blocks go to the I/O queue in
                // order, so the release comes after the assign.
                onIo([this, streamId, id] { sinks_->release(streamId, id); });
            }
        }
        onIo([this, streamId, id, requestId, status, isSource] {
            // If the connection has gone, nothing is undone here: dropConnection posted its
            // clean-up to the client queue after this start, and that removes the driver.
            auto it = connections_.find(id);
            if (it == connections_.end()) return;
            // Pictures flow only from here, after the start succeeded, and only if the stream is
            // still in the model.
            if (status == kCMIOHardwareNoError && isSource && objects_.count(streamId))
                readers_->addSocketReader(streamId, id);
            reply(id, {requestId, status, {}}, true);
        });
    });
}

// The I/O side is told first, so that pictures stop at once, while the source is stopped later on
// the client queue. The answer is success even if the client was not using the stream, so stopping
// twice does no harm.
void CameraService::stopStream(Connection& connection, const Request& r, const Object& object) {
    auto stream = object.stream;
    const CMIOObjectID streamId = stream->objectID();
    const uint64_t id = connection.id;
    if (stream->direction() == CMIOExtensionStream::Direction::source) readers_->removeSocketReader(streamId, id);
    else sinks_->release(streamId, id);
    onClientQueue([this, stream, streamId, id, requestId = r.requestId] {
        auto found = drivers_.find(streamId);
        if (found != drivers_.end()) {
            auto& drivers = found->second;
            bool stop = false;
            if (stream->direction() == CMIOExtensionStream::Direction::source) {
                // Stops the source only when this client was among the readers and was the last:
                // {4, 7} becomes {7} and runs on, and the stop for 7 ends it.
                stop = drivers.readers.erase(id) > 0 && drivers.readers.empty();
            } else if (drivers.sinkOwner == id) {
                drivers.sinkOwner = 0;
                stop = true;
            }
            if (stop)
                if (auto source = stream->source()) source->stopStream();
        }
        onIo([this, id, requestId] { reply(id, {requestId, kCMIOHardwareNoError, {}}, true); });
    });
}

// ---- object model

void CameraService::devicesChanged() {
    onIo([this] { rebuildModel(); });
}

// Builds a fresh model and object map from the provider's devices, then compares. An unchanged
// model ends the work, so clients hear nothing when nothing they can see differs. Without a
// provider the model is empty and all streams end.
void CameraService::rebuildModel() {
    if (stopped_) return;
    Model model;
    std::map<CMIOObjectID, Object> objects;
    auto provider = provider_.lock();
    for (const auto& device : provider ? provider->devices() : std::vector<std::shared_ptr<CMIOExtensionDevice>>{}) {
        // Devices and streams beyond the codec's bounds are left out, of the object map too, so
        // that the message stays one the other side accepts: of 70 devices the first 64 are shown.
        if (model.devices.size() == CameraMessageCodec::kMaxDevices) break;
        ModelDevice d{device->objectID(), bounded(device->deviceID()), bounded(device->localizedName()), {}};
        objects[device->objectID()] = Object{device, nullptr, 0};
        for (const auto& stream : device->streams()) {
            if (d.streams.size() == CameraMessageCodec::kMaxStreamsPerDevice) break;
            d.streams.push_back({stream->objectID(), bounded(stream->streamID()), bounded(stream->localizedName()),
                                 stream->direction() == CMIOExtensionStream::Direction::source
                                     ? kCMIOStreamDirectionSource
                                     : kCMIOStreamDirectionSink});
            objects[stream->objectID()] = Object{nullptr, stream, device->objectID()};
        }
        model.devices.push_back(std::move(d));
    }
    if (model == model_) return;
    // The new map is in place before streams are ended, so a gone stream can no longer be found.
    // Clients that used one get its stop message before the new model that lacks it.
    auto previous = std::move(objects_);
    objects_ = std::move(objects);
    model_ = std::move(model);
    for (const auto& [id, object] : previous)
        if (object.stream && !objects_.count(id)) endStream(id, object.stream);
    std::vector<uint64_t> ids;
    for (const auto& [id, c] : connections_)
        if (c->greeted) ids.push_back(id);
    for (auto id : ids)
        send(id, model_);
}

// Ends a stream that left the model. Its socket readers and the client feeding it are collected in
// one set, so each gets a single message, and the source is then stopped on the client queue.
void CameraService::endStream(CMIOObjectID streamId, const std::shared_ptr<CMIOExtensionStream>& stream) {
    std::set<uint64_t> notify = readers_->streamEnded(streamId);
    stream->setSocketReaderCount(0); // no longer among the objects the fan-out's count reaches
    if (auto owner = sinks_->streamEnded(streamId)) notify.insert(*owner);
    for (auto id : notify)
        send(id, StreamStopped{streamId});
    onClientQueue([this, streamId, stream] {
        auto it = drivers_.find(streamId);
        if (it == drivers_.end()) return;
        // Read before the entry is erased. Erasing it also makes later releases for this stream
        // find nothing, so the source is not stopped a second time.
        const bool running = !it->second.readers.empty() || it->second.sinkOwner != 0;
        drivers_.erase(it);
        if (running)
            if (auto source = stream->source()) source->stopStream();
    });
}

// Passes changed properties on to the greeted clients. An empty list is dropped, and a longer one
// is cut to the codec's bound: of 70 addresses the first 64 are sent.
void CameraService::propertiesChanged(CMIOObjectID object, std::vector<CMIOObjectPropertyAddress> addresses) {
    if (addresses.empty()) return;
    if (addresses.size() > CameraMessageCodec::kMaxAddresses) addresses.resize(CameraMessageCodec::kMaxAddresses);
    onIo([this, object, addresses = std::move(addresses)] {
        if (!objects_.count(object)) return;
        std::vector<uint64_t> ids;
        for (const auto& [id, c] : connections_)
            if (c->greeted) ids.push_back(id);
        for (auto id : ids)
            send(id, PropertiesChanged{object, addresses});
    });
}

// ---- sinks

void CameraService::handleSinkBuffer(Connection& connection, const SinkBuffer& buffer, io::UniqueFd fd) {
    const uint64_t id = connection.id;
    // An unassigned sink has no owner and compares unequal to every id, so it takes this branch
    // too.
    if (sinks_->owner(buffer.streamId) != id) {
        // Not this client's sink (or a buffer that crossed a stop on the way): never mapped nor
        // kept, but accounted for, so that the sender may reuse it.
        fd.reset();
        send(id, BufferConsumed{buffer.streamId, buffer.bufferId});
        send(id, BufferReleased{buffer.bufferId});
        return;
    }
    if (!stillRunsIdentifiedProgram(connection, "feed " + std::to_string(buffer.streamId))) {
        connection.channel->close("its program changed while it fed a sink");
        return;
    }
    // The picture may be let go long after this call and outside the I/O queue. The callback
    // therefore holds the service weakly and sends the release from the I/O queue, by connection
    // id.
    auto onRelease = [weak = weak_from_this(), id, bufferId = buffer.bufferId] {
        if (auto self = weak.lock())
            self->onIo([self = self.get(), id, bufferId] { self->send(id, BufferReleased{bufferId}); });
    };
    auto received = FrameTransfer::receive(buffer.frame, std::move(fd), std::move(onRelease), &connection.surfaces);
    if (!received) {
        connection.channel->close(received.error());
        return;
    }
    if (auto pushed = sinks_->push(buffer.streamId, buffer.bufferId, std::move(received).value()); !pushed)
        connection.channel->close(pushed.error());
}

// Asks for the next picture of a sink. The client given must be the one whose connection owns the
// sink, compared by client id. The completion is handed on in either case, with a flag that tells
// whether it was.
void CameraService::consume(CMIOObjectID streamId, CMIOExtensionClient::Ptr client,
                            CMIOExtensionStream::ConsumeCompletion completion) {
    onIo([this, streamId, client = std::move(client), completion = std::move(completion)]() mutable {
        bool fromOwner = false;
        if (auto owner = sinks_->owner(streamId); owner && client && !stopped_) {
            auto c = connections_.find(*owner);
            fromOwner = c != connections_.end() && c->second->client &&
                        c->second->client->clientID() == client->clientID();
        }
        sinks_->consume(streamId, fromOwner, std::move(completion));
    });
}

// Moves the report to the I/O queue, where the sinks are kept.
void CameraService::scheduledOutput(CMIOObjectID streamId, CMIOExtensionScheduledOutput output) {
    onIo([this, streamId, output] { sinks_->scheduledOutput(streamId, output); });
}

// ---- sources

void CameraService::sendSourceFrame(CMIOObjectID streamId, media::SampleBuffer::Ptr sample, uint32_t discontinuity,
                                    uint64_t hostTimeNanos, CameraReaderFanOut::Audience audience) {
    if (!sample) return;
    onIo([this, streamId, sample = std::move(sample), discontinuity, hostTimeNanos, audience] {
        readers_->sendFrame(streamId, sample, discontinuity, hostTimeNanos, audience);
    });
}

// Registers a reader in this process. If the stream is unknown, replaced or the service stopped,
// the reader hears sourceEnded at once. One that does not drive the source reads immediately; one
// that does must wait for the client queue to start it, as a socket client does.
void CameraService::startLocalReader(CMIOObjectID streamId, std::shared_ptr<CMIOExtensionStream> stream,
                                     std::shared_ptr<CMIOExtensionLocalReader> reader, bool drivesSource) {
    onIo([this, streamId, stream = std::move(stream), reader = std::move(reader), drivesSource] {
        auto object = objects_.find(streamId);
        if (stopped_ || object == objects_.end() || object->second.stream != stream) {
            reader->sourceEnded();
            return;
        }
        // The same reader on the same stream is kept once, so a second start changes nothing.
        if (readers_->hasLocalReader(streamId, reader)) return;
        const uint64_t id = nextConnectionId_++;
        readers_->addLocalReader(id, streamId, reader, drivesSource);
        if (!drivesSource) {
            readers_->startReading(streamId, id);
            return;
        }
        onClientQueue([this, stream, streamId, id] {
            auto& drivers = drivers_[streamId];
            drivers.stream = stream;
            auto source = stream->source();
            // An already running source, one with other readers, needs no start, and the new
            // reader just joins them.
            const bool started = source && (!drivers.readers.empty() || source->startStream());
            if (started) drivers.readers.insert(id);
            onIo([this, streamId, id, started, name = stream->localizedName()] {
                // stopLocalReader removed the reader while the source was starting. The release it
                // posted runs behind the start on the client queue, so the driver entry is cleaned
                // up there.
                if (!readers_->hasLocalReader(id)) return; // stopped meanwhile
                if (started && objects_.count(streamId)) {
                    readers_->startReading(streamId, id);
                    return;
                }
                if (!started) logger_.error("camera service: stream " + name + " did not start for a local reader");
                auto reader = readers_->takeLocalReader(id);
                // The source did start but the stream has left the model. The id must come out of
                // the drivers again, or it would keep the source counted as read.
                if (started) onClientQueue([this, streamId, id] { releaseReaderOnClientQueue(streamId, id); });
                reader->sourceEnded();
            });
        });
    });
}

// A reader that did not drive the source was never among the drivers, so taking it out of the
// fan-out is enough. For a driving one the id is also released on the client queue.
void CameraService::stopLocalReader(CMIOObjectID streamId, std::shared_ptr<CMIOExtensionLocalReader> reader) {
    onIo([this, streamId, reader = std::move(reader)] {
        auto removed = readers_->removeLocalReader(streamId, reader);
        if (!removed || !removed->second) return;
        onClientQueue([this, streamId, id = removed->first] { releaseReaderOnClientQueue(streamId, id); });
    });
}

// Counterpart of the insert at a local reader's start. The source is stopped only if the id was
// there and its removal left no reader; an id released twice, or a stream already ended, changes
// nothing.
void CameraService::releaseReaderOnClientQueue(CMIOObjectID streamId, uint64_t id) {
    auto found = drivers_.find(streamId);
    if (found == drivers_.end()) return;
    if (found->second.readers.erase(id) == 0 || !found->second.readers.empty()) return;
    if (auto stream = found->second.stream.lock())
        if (auto source = stream->source()) source->stopStream();
}

} // namespace qv::camera
