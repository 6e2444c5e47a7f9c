#pragma once

#include "platform/camera/CMIOExtensionClient.h"
#include "platform/camera/CMIOExtensionError.h"
#include "platform/camera/CMIOExtensionProviderSource.h"
#include "platform/camera/CMIOExtensionScheduledOutput.h"
#include "platform/camera/CMIOExtensionStream.h"
#include "platform/camera/CMIOStatus.h"
#include "platform/camera/CameraMessage.h"
#include "platform/camera/CameraReaderFanOut.h"
#include "platform/camera/CameraServiceAdmission.h"
#include "platform/camera/CameraSinkRelay.h"
#include "platform/camera/ClientIdentityResolver.h"
#include "platform/dispatch/IoLoop.h"
#include "platform/camera/MessageChannel.h"
#include "platform/camera/PeerCredentials.h"
#include "platform/camera/ServiceLock.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/log/Logger.h"
#include "platform/media/SurfaceCache.h"
#include "platform/net/Listener.h"
#include "platform/sys/Result.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace qv::camera {

class CMIOExtensionProvider;
class CMIOExtensionDevice;

// The server side of the camera service, behind CMIOExtensionProvider::startService: accepts
// the user's client processes on the service socket, identifies each by the kernel's word,
// answers their property calls by asking the provider's sources on the client queue, runs
// their stream starts and stops through the streams' authorization, and moves frames:
// producer → sink (consume requests of the extension) and source → readers.
//
// Queues: all connection, stream and frame state lives on the I/O queue ("camera.service.io");
// source callbacks run on the provider's client queue, which also owns who drives which
// stream (so that start and stop reach the sources exactly once); consume completions run on
// a delivery queue. The I/O queue never waits for another queue; nothing a client sends can
// block it: sockets are non-blocking, output per client is bounded, and a reader that falls
// behind is skipped.
//
// This class routes the clients' messages; who may connect and for how long is the
// CameraServiceAdmission's to say, and the frames move through a CameraSinkRelay (producer →
// sink) and a CameraReaderFanOut (source → readers), all three on the I/O queue.
//
// Faults of a client (malformed or oversized messages, wrong or missing descriptors, memory
// that is not sealed or too short, vanishing mid-message) close that client's connection with
// a log line; the streams it drove are stopped.
class CameraService : public std::enable_shared_from_this<CameraService> {
public:
    static constexpr uint32_t kReaderFramesInFlight = CameraReaderFanOut::kReaderFramesInFlight;
    static constexpr size_t kMaxConnections = CameraServiceAdmission::kMaxConnections;
    static constexpr size_t kMaxConnectionsPerProcess = CameraServiceAdmission::kMaxConnectionsPerProcess;
    static constexpr uint32_t kMaxRequestsInFlight = 64;
    static constexpr std::chrono::seconds kHelloTimeout = CameraServiceAdmission::kHelloTimeout;

    static sys::Result<std::shared_ptr<CameraService>, CMIOExtensionError>
    start(std::weak_ptr<CMIOExtensionProvider> provider, std::shared_ptr<dispatch::SerialQueue> clientQueue,
          ClientIdentityResolver resolver, const std::filesystem::path& socketPath);
    ~CameraService();

    // Closes every connection, stops what they drove and unbinds. Any thread but the service's
    // own queues; returns once done.
    void stop();

    // Any thread.
    void devicesChanged();
    void propertiesChanged(CMIOObjectID object, std::vector<CMIOObjectPropertyAddress> addresses);
    void sendSourceFrame(CMIOObjectID stream, media::SampleBuffer::Ptr sample, uint32_t discontinuity,
                         uint64_t hostTimeNanos,
                         CameraReaderFanOut::Audience audience = CameraReaderFanOut::Audience::everyone);
    void consume(CMIOObjectID stream, CMIOExtensionClient::Ptr client,
                 CMIOExtensionStream::ConsumeCompletion completion);
    void scheduledOutput(CMIOObjectID stream, CMIOExtensionScheduledOutput output);
    // Readers in the extension's own process (CMIOExtensionStream::startLocalReader).
    void startLocalReader(CMIOObjectID stream, std::shared_ptr<CMIOExtensionStream> object,
                          std::shared_ptr<CMIOExtensionLocalReader> reader, bool drivesSource);
    void stopLocalReader(CMIOObjectID stream, std::shared_ptr<CMIOExtensionLocalReader> reader);

private:
    struct Connection {
        uint64_t id = 0;
        std::shared_ptr<PeerCredentials> peer;
        io::UniqueFd socket; // until admitted
        std::shared_ptr<MessageChannel> channel;
        CMIOExtensionClient::Ptr client;
        bool greeted = false;
        uint32_t requestsInFlight = 0;
        media::SurfaceCache surfaces; // the memory of the sink buffers it sent
    };
    struct Object {
        std::shared_ptr<CMIOExtensionDevice> device;
        std::shared_ptr<CMIOExtensionStream> stream;
        CMIOObjectID deviceId = 0;
    };
    // Who drives a stream (client queue only).
    struct Drivers {
        std::weak_ptr<CMIOExtensionStream> stream;
        std::set<uint64_t> readers;
        uint64_t sinkOwner = 0;
    };

    CameraService(std::weak_ptr<CMIOExtensionProvider> provider, std::shared_ptr<dispatch::SerialQueue> clientQueue,
                  ClientIdentityResolver resolver);
    static sys::Result<void> removeStaleFile(const std::filesystem::path& socketPath);

    // I/O queue.
    void acceptAll();
    void admit(io::UniqueFd socket);
    void identified(uint64_t id, std::optional<std::string> signingID, bool alive);
    void admitted(uint64_t id, bool accepted, bool sinkClient);
    std::optional<CameraServiceAdmission::Activity> activityOf(uint64_t id) const;
    void sweepConnections();
    void handleMessage(uint64_t id, CameraMessage&& message, std::vector<io::UniqueFd>&& fds);
    void handleRequest(Connection& connection, const message::Request& request);
    void handleSinkBuffer(Connection& connection, const message::SinkBuffer& buffer, io::UniqueFd fd);
    void dropConnection(uint64_t id, const MessageChannel::Close& close);
    void rebuildModel();
    void endStream(CMIOObjectID stream, const std::shared_ptr<CMIOExtensionStream>& object);
    void reply(uint64_t id, const message::Reply& reply, bool counted);
    void send(uint64_t id, const CameraMessage& message);
    std::optional<message::Reply> answerLocally(const message::Request& request) const;
    void answerOnClientQueue(Connection& connection, const message::Request& request);
    void startStream(Connection& connection, const message::Request& request, const Object& stream);
    // False, with a log line, when the client no longer runs the program it was identified by.
    bool stillRunsIdentifiedProgram(Connection& connection, const std::string& act);
    void stopStream(Connection& connection, const message::Request& request, const Object& stream);
    const Object* findStreamOfDevice(const message::Request& request, CMIOStatus* status) const;

    // Client queue.
    void connectionGoneOnClientQueue(uint64_t id);
    void releaseReaderOnClientQueue(CMIOObjectID stream, uint64_t id);

    std::shared_ptr<CMIOExtensionProviderSource> providerSource() const;
    template <class F> void onIo(F&& f);
    template <class F> void onClientQueue(F&& f);

    const std::weak_ptr<CMIOExtensionProvider> provider_;
    const std::shared_ptr<dispatch::SerialQueue> clientQueue_;
    const ClientIdentityResolver resolver_;
    const log::Logger logger_;
    std::shared_ptr<dispatch::IoLoop> loop_;
    std::shared_ptr<dispatch::SerialQueue> deliveryQueue_;
    std::optional<ServiceLock> lock_;

    // I/O queue.
    std::optional<net::Listener> listener_;
    uint64_t listenerWatch_ = 0;
    std::shared_ptr<dispatch::TimerSource> leaseTimer_;
    std::shared_ptr<dispatch::TimerSource> admissionTimer_;
    std::optional<CameraServiceAdmission> admission_;
    bool stopped_ = false;
    uint64_t nextConnectionId_ = 1;
    std::map<uint64_t, std::shared_ptr<Connection>> connections_;
    message::Model model_;
    std::map<CMIOObjectID, Object> objects_;
    std::optional<CameraSinkRelay> sinks_;
    std::optional<CameraReaderFanOut> readers_; // local readers' ids drawn from nextConnectionId_

    // Client queue.
    std::map<CMIOObjectID, Drivers> drivers_;
    std::map<uint64_t, CMIOExtensionClient::Ptr> acceptedClients_;
};

} // namespace qv::camera
