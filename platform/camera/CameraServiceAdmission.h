#pragma once

#include "platform/camera/ClientIdentityResolver.h"
#include "platform/camera/PeerCredentials.h"
#include "platform/dispatch/TimeSource.h"
#include "platform/log/Logger.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qv::camera {

// Who may hold a connection to the camera service, and for how long: the service asks it at
// each step of a connection's life and does what it says (closes, evicts, refuses).
//
//   accepted ──identified──▶ admitted ──hello──▶ greeted
//      │ not identified          │ no hello            │ an incomplete message held
//      ▼ within kHelloTimeout    ▼ within kHelloTimeout ▼ for kIncompleteMessageTimeout
//    closed                    closed                 closed
//
// Limits: kMaxConnections admitted connections; kMaxConnectionsPerProcess for one process
// (one process cannot take them all); of the user's processes only. Up to
// kMaxBeingIdentifiedBeyond more may be accepted while the service is full, so that a client
// that feeds a sink (the signed application, which the service identifies by its signature
// before admitting it) still finds room: once identified, such a client takes the place of
// the oldest idle connection (greeted, no request in flight, reading or feeding nothing, of
// a program with no signing identifier), which is closed; any other client that finds the
// service full is refused. Refusals cost one line a second at most.
//
// Deadlines follow `time` (sys::Timing scales them, as for the rest of the service) and are
// checked by sweep(), which the service calls a few times a second.
//
// I/O queue of the service only (not synchronised).
class CameraServiceAdmission {
public:
    static constexpr size_t kMaxConnections = 64;
    static constexpr size_t kMaxConnectionsPerProcess = 16;
    static constexpr size_t kMaxBeingIdentifiedBeyond = 8;
    static constexpr std::chrono::seconds kHelloTimeout{5};
    static constexpr std::chrono::seconds kIncompleteMessageTimeout{5};

    // What the service knows of an admitted connection when the admission asks.
    struct Activity {
        bool busy = false;        // a request in flight, a stream read or fed
        bool signedProgram = false; // it runs a program with a signing identifier
        size_t incompleteBytes = 0; // MessageChannel::incompleteBytes
        uint64_t receivedMessages = 0;
    };
    using ActivityOf = std::function<std::optional<Activity>(uint64_t id)>;

    struct Verdict {
        bool admitted = false;
        std::optional<uint64_t> evicted; // to be closed, its place taken (forgotten here)
    };
    struct Expired {
        uint64_t id;
        std::string why; // for the closing line: "no hello within 5 seconds"
        bool identified; // false: closed before it had a channel
    };

    // `resolver`: what the signature of a client's program proves (none: nothing).
    CameraServiceAdmission(log::Logger logger, ClientIdentityResolver resolver,
                           std::shared_ptr<dispatch::TimeSource> time);

    // A connection was accepted on `socket`: its peer as the kernel names it when it may go on
    // to identification, else nothing (the refusal is logged here).
    std::shared_ptr<PeerCredentials> accept(uint64_t id, int socket);
    // The same for a peer already named: false when refused.
    bool accept(uint64_t id, pid_t pid, uid_t uid);
    // Works out the signing identifier of the peer's program on a worker thread (it may take a
    // while: hashing files) and calls `done` there with it and whether the peer still runs.
    void identify(std::shared_ptr<PeerCredentials> peer,
                  std::function<void(std::optional<std::string> signingID, bool alive)> done) const;
    // The service is full: a client identified now is admitted only as a sink client.
    bool full() const;
    // Admitted and identifying connections together reach the limit: the service may be full
    // by the time a client now being identified is admitted, so ask whether it feeds a sink.
    bool crowded() const { return records_.size() >= kMaxConnections; }
    // The connection is identified and the provider took it; `sinkClient` when it may feed a
    // sink (asked only while crowded()).
    Verdict identified(uint64_t id, bool sinkClient, const ActivityOf& activity);
    void greeted(uint64_t id);
    // The connection is gone (closed by either side).
    void forget(uint64_t id);
    // The connections whose deadline has passed; each is forgotten here.
    std::vector<Expired> sweep(const ActivityOf& activity);

    size_t admittedCount() const;

private:
    enum class Stage { identifying, admitted, greeted };
    struct Record {
        pid_t pid = 0;
        Stage stage = Stage::identifying;
        dispatch::TimeSource::TimePoint since; // of the stage
        std::optional<dispatch::TimeSource::TimePoint> incompleteSince;
        uint64_t receivedAtIncomplete = 0;
    };
    void logRefusal(const std::string& why);

    const log::Logger logger_;
    const ClientIdentityResolver resolver_;
    const std::shared_ptr<dispatch::TimeSource> time_;
    std::map<uint64_t, Record> records_; // ids grow: the first is the oldest
    uint64_t refusals_ = 0;
    uint64_t refusalsLogged_ = 0;
    std::optional<dispatch::TimeSource::TimePoint> lastRefusalLine_;
};

} // namespace qv::camera
