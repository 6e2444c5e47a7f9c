/*
 * Decides which connections to the camera service may start, stay or must go, from one record per
 * connection that holds its stage and when that stage began. accept() files the record, identify()
 * works out the program's signature on a worker thread without touching the records, and
 * identified() and greeted() move the record on. The caller has to bring the worker's result back
 * to its own queue before calling identified(), since nothing here locks. Closing a connection
 * that was refused, evicted or expired is left to the caller.
 */
#include "platform/camera/CameraServiceAdmission.h"

#include "platform/dispatch/GlobalQueue.h"
#include "platform/sys/Timing.h"

#include <unistd.h>

namespace qv::camera {

CameraServiceAdmission::CameraServiceAdmission(log::Logger logger, ClientIdentityResolver resolver,
                                               std::shared_ptr<dispatch::TimeSource> time)
    : logger_(std::move(logger)), resolver_(std::move(resolver)), time_(dispatch::TimeSource::orSystem(std::move(time))) {}

void CameraServiceAdmission::logRefusal(const std::string& why) {
    // One line for the first refusal and then at most one a second, with the count between:
    // a client that keeps connecting cannot flood the log.
    ++refusals_;
    const auto now = time_->now();
    if (lastRefusalLine_ && now - *lastRefusalLine_ < std::chrono::seconds(1)) return;
    // Counts the refusals kept silent, without the one being logged now. If the first was logged
    // and four more came within the second, the next makes refusals_ 6 with refusalsLogged_ at 1,
    // so the line reports 6 - 1 - 1 = 4 more.
    const uint64_t more = refusals_ - 1 - refusalsLogged_;
    logger_.error("camera service: refusing connection — " + why +
                  (more > 0 ? " (and " + std::to_string(more) + " more refused since the last line)" : ""));
    refusalsLogged_ = refusals_;
    lastRefusalLine_ = now;
}

std::shared_ptr<PeerCredentials> CameraServiceAdmission::accept(uint64_t id, int socket) {
    auto identified = PeerCredentials::identify(socket);
    if (!identified) {
        logRefusal(identified.error());
        return nullptr;
    }
    auto peer = std::make_shared<PeerCredentials>(std::move(identified).value());
    if (!accept(id, peer->pid(), peer->uid())) return nullptr;
    return peer;
}

// The task captures a copy of the resolver and not this object, so it does not depend on the
// admission living until it ends.
void CameraServiceAdmission::identify(std::shared_ptr<PeerCredentials> peer,
                                      std::function<void(std::optional<std::string>, bool)> done) const {
    // A client whose identification never ends (its signature check hangs) is let go by sweep().
    dispatch::GlobalQueue::async(dispatch::QoS::userInitiated,
                                 [peer = std::move(peer), done = std::move(done), resolver = resolver_] {
                                     std::optional<std::string> signingID;
                                     if (resolver)
                                         signingID = resolver(ClientProcess{peer->pid(), peer->uid(), peer->pidfd(),
                                                                            peer->executable()});
                                     // alive() is asked after the resolver has finished: a process
                                     // that ended meanwhile may have left its pid to another, and
                                     // the answer must not count for that one.
                                     done(std::move(signingID), peer->alive());
                                 });
}

size_t CameraServiceAdmission::admittedCount() const {
    size_t n = 0;
    for (const auto& [id, r] : records_)
        if (r.stage != Stage::identifying) ++n;
    return n;
}

bool CameraServiceAdmission::full() const {
    return admittedCount() >= kMaxConnections;
}

bool CameraServiceAdmission::accept(uint64_t id, pid_t pid, uid_t uid) {
    if (uid != ::geteuid()) {
        logRefusal("pid " + std::to_string(pid) + " belongs to uid " + std::to_string(uid));
        return false;
    }
    // Records still being identified count here, unlike in full(): at 64 + 8 = 72 records of any
    // stage the next connection is refused.
    if (records_.size() >= kMaxConnections + kMaxBeingIdentifiedBeyond) {
        logRefusal("already " + std::to_string(kMaxConnections) + " clients");
        return false;
    }
    size_t ofThisProcess = 0;
    for (const auto& [other, r] : records_)
        if (r.pid == pid) ++ofThisProcess;
    if (ofThisProcess >= kMaxConnectionsPerProcess) {
        logRefusal("pid " + std::to_string(pid) + " holds " + std::to_string(ofThisProcess) + " connections already");
        return false;
    }
    records_[id] = Record{pid, Stage::identifying, time_->now(), std::nullopt, 0};
    return true;
}

CameraServiceAdmission::Verdict CameraServiceAdmission::identified(uint64_t id, bool sinkClient,
                                                                   const ActivityOf& activity) {
    auto it = records_.find(id);
    // The record may be gone by now, expired by sweep() or dropped by forget() while the worker
    // ran; the empty verdict admits nobody and evicts nobody.
    if (it == records_.end()) return {};
    Verdict verdict;
    if (full()) {
        std::optional<uint64_t> idlest;
        if (sinkClient)
            for (const auto& [other, r] : records_) {
                // The map runs by growing id, so the first match is the oldest connection. The one
                // being admitted is still identifying and cannot pick itself.
                if (r.stage != Stage::greeted) continue;
                const auto a = activity(other);
                if (a && !a->busy && !a->signedProgram) {
                    idlest = other;
                    break;
                }
            }
        if (!idlest) {
            logRefusal("already " + std::to_string(kMaxConnections) + " clients" +
                       (sinkClient ? ", none of them idle" : ""));
            records_.erase(it);
            return {};
        }
        // Erasing another entry of the map leaves the iterator it valid. One out and one in keeps
        // the admitted count at the limit.
        records_.erase(*idlest);
        verdict.evicted = idlest;
    }
    it->second.stage = Stage::admitted;
    it->second.since = time_->now();
    verdict.admitted = true;
    return verdict;
}

void CameraServiceAdmission::greeted(uint64_t id) {
    if (auto it = records_.find(id); it != records_.end()) {
        it->second.stage = Stage::greeted;
        it->second.since = time_->now();
    }
}

void CameraServiceAdmission::forget(uint64_t id) {
    records_.erase(id);
}

std::vector<CameraServiceAdmission::Expired> CameraServiceAdmission::sweep(const ActivityOf& activity) {
    const auto now = time_->now();
    const auto hello = sys::Timing::scaled(kHelloTimeout);
    const auto incomplete = sys::Timing::scaled(kIncompleteMessageTimeout);
    const std::string seconds = std::to_string(kHelloTimeout.count()) + " seconds";
    std::vector<Expired> expired;
    for (auto& [id, r] : records_) {
        if (r.stage == Stage::identifying) {
            if (now - r.since >= hello) expired.push_back({id, "not identified within " + seconds, false});
            continue;
        }
        // Without activity from the caller neither deadline is judged this time; the record stays
        // for a later sweep.
        const auto a = activity(id);
        if (!a) continue;
        if (r.stage == Stage::admitted && now - r.since >= hello) {
            expired.push_back({id, "no hello within " + seconds, true});
            continue;
        }
        // The clock restarts whenever the received count has changed, so a client that sends many
        // messages and is caught mid-message at each sweep does not expire. Only the same
        // unfinished message, seen for the whole time, does.
        if (a->incompleteBytes == 0) {
            r.incompleteSince.reset();
        } else if (!r.incompleteSince || a->receivedMessages != r.receivedAtIncomplete) {
            r.incompleteSince = now; // another message began
            r.receivedAtIncomplete = a->receivedMessages;
        } else if (now - *r.incompleteSince >= incomplete) {
            expired.push_back({id,
                               "an incomplete message (" + std::to_string(a->incompleteBytes) + " bytes) held for " +
                                   std::to_string(kIncompleteMessageTimeout.count()) + " seconds",
                               true});
        }
    }
    // Erased after the loop, as erasing inside it would invalidate the iterator the range-for
    // stands on.
    for (const auto& e : expired)
        records_.erase(e.id);
    return expired;
}

} // namespace qv::camera
