/*
 * Keeps one connection to the PipeWire daemon alive and publishes the registered video sources on
 * it. One timer drives retries, an inotify watch on the socket's folder shortens the wait, and a
 * lost connection is torn down and rebuilt with the sources attached again. The thread loop's lock
 * guards the shared state: public methods take it, while loop callbacks already run with it held.
 * So tryConnect, disconnect and retryLater expect the lock and do not take it themselves.
 */
#include "platform/pipewire/PipeWireConnection.h"

#include "platform/log/Logger.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace qv::pipewire {

namespace {

const log::Logger& logger() {
    static const log::Logger l("com.lantrel.QuorviMac.Extension", "pipewire");
    return l;
}

// Where libpipewire looks for the daemon's socket.
std::filesystem::path daemonSocket() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    std::string name = remote && *remote ? remote : "pipewire-0";
    if (!name.empty() && name.front() == '/') return name;
    for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"})
        if (const char* dir = std::getenv(variable); dir && *dir) return std::filesystem::path(dir) / name;
    return std::filesystem::path("/run/pipewire") / name;
}

// 2000 ms gives {2, 0} and 50 ms gives {0, 50000000}; the nanosecond part stays below one second,
// as timers require.
timespec toTimespec(std::chrono::milliseconds d) {
    return timespec{time_t(d.count() / 1000), long(d.count() % 1000) * 1'000'000L};
}

} // namespace

// Plain functions for PipeWire's C callbacks: `data` is the connection passed at registration, and
// each one forwards to its method. They run on the loop thread.
struct PipeWireConnectionEvents {
    static void coreError(void* data, uint32_t id, int, int res, const char* message) {
        static_cast<PipeWireConnection*>(data)->coreError(id, res, message);
    }
    static void retry(void* data, uint64_t) { static_cast<PipeWireConnection*>(data)->tryConnect(); }
    static void raise(void* data, uint64_t) { static_cast<PipeWireConnection*>(data)->raisePriority(); }
    static void folder(void* data, int, uint32_t) { static_cast<PipeWireConnection*>(data)->runtimeFolderChanged(); }
    static const pw_core_events& coreEvents() {
        // Static because the listener keeps a pointer to this table for as long as it is
        // registered.
        static const pw_core_events e = [] {
            pw_core_events v{};
            v.version = PW_VERSION_CORE_EVENTS;
            v.error = &PipeWireConnectionEvents::coreError;
            return v;
        }();
        return e;
    }
};

PipeWireConnection::PipeWireConnection(std::string applicationName)
    : applicationName_(std::move(applicationName)), socketPath_(daemonSocket()) {
    pw_init(nullptr, nullptr);
    threadLoop_ = pw_thread_loop_new("pipewire", nullptr);
    pw_loop* loop = pw_thread_loop_get_loop(threadLoop_);
    context_ = pw_context_new(loop, pw_properties_new(PW_KEY_APP_NAME, applicationName_.c_str(), nullptr), 0);
    pw_thread_loop_lock(threadLoop_);
    retryTimer_ = pw_loop_add_timer(loop, &PipeWireConnectionEvents::retry, this);
    priorityTimer_ = pw_loop_add_timer(loop, &PipeWireConnectionEvents::raise, this);
    // One nanosecond means at once, since an all-zero time would disarm the timer. raisePriority
    // acts on the calling thread, so it has to run from the loop and not from this constructor.
    timespec now{0, 1};
    pw_loop_update_timer(loop, priorityTimer_, &now, nullptr, false);
    watchRuntimeFolder();
    pw_thread_loop_unlock(threadLoop_);
    pw_thread_loop_start(threadLoop_);
    // The loop thread is running by now and may already be handling a folder event, so the first
    // attempt needs the lock.
    pw_thread_loop_lock(threadLoop_);
    tryConnect();
    pw_thread_loop_unlock(threadLoop_);
}

// Sources let go of the core before it is disconnected, and the loop's event sources go before the
// loop. The lock is released before the stop, which joins a thread that may need that lock to
// finish. The context outlives the core and is destroyed before the loop it was created on.
PipeWireConnection::~PipeWireConnection() {
    pw_thread_loop_lock(threadLoop_);
    for (auto& source : sources_)
        source->detach();
    sources_.clear();
    disconnect();
    pw_loop* loop = pw_thread_loop_get_loop(threadLoop_);
    if (retryTimer_) pw_loop_destroy_source(loop, retryTimer_);
    if (priorityTimer_) pw_loop_destroy_source(loop, priorityTimer_);
    if (folderWatch_) pw_loop_destroy_source(loop, folderWatch_);
    pw_thread_loop_unlock(threadLoop_);
    pw_thread_loop_stop(threadLoop_);
    // The watch was registered without handing over the descriptor, so it is closed here, once
    // nothing polls it.
    inotifyFd_.reset();
    pw_context_destroy(context_);
    pw_thread_loop_destroy(threadLoop_);
}

void PipeWireConnection::addVideoSource(const std::shared_ptr<PipeWireVideoSource>& source) {
    if (!source) return;
    pw_thread_loop_lock(threadLoop_);
    // Adding the same source twice has no effect.
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) {
        sources_.push_back(source);
        // Without a usable core the source just waits in the list; tryConnect attaches it on the
        // next connection.
        if (core_ && !lost_) source->attach(core_);
    }
    pw_thread_loop_unlock(threadLoop_);
}

void PipeWireConnection::removeVideoSource(const std::shared_ptr<PipeWireVideoSource>& source) {
    pw_thread_loop_lock(threadLoop_);
    auto it = std::find(sources_.begin(), sources_.end(), source);
    if (it != sources_.end()) {
        (*it)->detach();
        sources_.erase(it);
    }
    pw_thread_loop_unlock(threadLoop_);
}

void PipeWireConnection::raisePriority() {
    // Low among real-time threads (PipeWire's own audio threads take 88): this thread only
    // answers the daemon's events. The data thread stays as it is: real-time, its copy of each
    // picture cost more CPU, not less (measured with bench/SystemCameraBench).
    sched_param parameters{};
    // SCHED_RESET_ON_FORK keeps child processes from inheriting the real-time policy. The call
    // returns its error rather than setting errno, and a refusal is only logged: the thread goes
    // on under its normal scheduling.
    parameters.sched_priority = 20;
    const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters);
    if (result == 0)
        logger().info("PipeWire: real-time scheduling for the PipeWire thread");
    else
        logger().info(std::string("PipeWire: no real-time scheduling for the PipeWire thread (") +
                      std::strerror(result) + ")");
}

bool PipeWireConnection::isConnected() const {
    pw_thread_loop_lock(threadLoop_);
    // Between the loss and the timer's teardown `core_` is still set, so `lost_` has to be checked
    // as well.
    const bool up = core_ && !lost_;
    pw_thread_loop_unlock(threadLoop_);
    return up;
}

// Counts successful connections, not attempts, so a higher number than before tells the caller
// that a reconnection took place.
uint64_t PipeWireConnection::connectionCount() const {
    pw_thread_loop_lock(threadLoop_);
    const uint64_t n = connections_;
    pw_thread_loop_unlock(threadLoop_);
    return n;
}

// Runs from the constructor and from the retry timer. Each failed attempt arms the timer for
// another, so the attempts go on until one succeeds.
void PipeWireConnection::tryConnect() {
    if (lost_) {
        // The daemon went away: tear down now, connect again when its socket appears (or at
        // the next retry), not to the daemon on its way out.
        disconnect();
        // disconnect() has cleared `lost_`, so the next timer call skips this block and connects.
        // If the new socket was seen before this teardown ran, the connection is made in this same
        // call.
        if (!socketAppeared_) {
            retryLater(kRetryInterval);
            return;
        }
    }
    // A timer that fires while connected does nothing.
    if (core_) return;
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
        // Saved first, because building the log text could change errno.
        const int error = errno;
        if (!reportedUnreachable_)
            logger().error("PipeWire: no daemon at " + socketPath_.string() + " (" + std::strerror(error) +
                           ") — cameras are not PipeWire nodes until it starts; retrying every 2 s");
        // One log line per outage: later failures stay silent until a connection succeeds and
        // clears the flag.
        reportedUnreachable_ = true;
        retryLater(kRetryInterval);
        return;
    }
    coreListener_ = std::make_unique<spa_hook>();
    std::memset(coreListener_.get(), 0, sizeof(spa_hook));
    pw_core_add_listener(core_, coreListener_.get(), &PipeWireConnectionEvents::coreEvents(), this);
    // The callback looks a node up among this connection's sources and returns its refusal texts
    // and busy format, or nothing for a node that is not ours. It captures `this` and reads
    // `sources_`, so the watch must not outlive either; disconnect() drops it.
    linkWatch_ = std::make_unique<PipeWireLinkWatch>(
        core_, [this](uint32_t nodeId) -> std::optional<PipeWireLinkWatch::OwnNodeAnswer> {
            for (const auto& source : sources_)
                if (source->nodeId() == nodeId)
                    return PipeWireLinkWatch::OwnNodeAnswer{source->refusalText(), source->busyFormat(),
                                                            source->busyRefusalText()};
            return std::nullopt;
        });
    reportedUnreachable_ = false;
    ++connections_;
    // Cancels a retry still pending, for example one armed by a folder event just before this
    // attempt.
    retryLater(std::chrono::milliseconds(0));
    logger().info("PipeWire: connected to " + socketPath_.string() + " — publishing " +
                  std::to_string(sources_.size()) + " camera node(s)");
    // Covers sources added while there was no daemon as well as those detached when the last
    // connection went.
    for (auto& source : sources_)
        source->attach(core_);
}

// Everything built on the core goes before the core itself: sources, link watch, then the listener
// hook, since pw_core_disconnect frees what they refer to. The sources stay in the list for the
// next connection. Works without a connection too, as the destructor may need.
void PipeWireConnection::disconnect() {
    for (auto& source : sources_)
        source->detach();
    linkWatch_.reset();
    if (core_) {
        spa_hook_remove(coreListener_.get());
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    lost_ = false;
}

void PipeWireConnection::coreError(uint32_t id, int res, const char* message) {
    // Errors about other objects are not handled here, and once the loss is noted further reports
    // add nothing.
    if (id != PW_ID_CORE || lost_) return;
    // EPIPE is how the library reports a broken connection. Other errors leave the connection up
    // and are only logged; `res` is a negative errno, hence the sign change.
    if (res != -EPIPE) {
        logger().error(std::string("PipeWire: daemon error: ") + (message ? message : std::strerror(-res)));
        return;
    }
    // Not torn down inside the core's own callback: the timer does it on the next turn.
    logger().error("PipeWire: connection to the daemon lost — camera nodes come back with it");
    lost_ = true;
    // Only a socket that appears after this loss may trigger an immediate reconnect; an earlier
    // sighting belongs to the old daemon.
    socketAppeared_ = false;
    pw_loop* loop = pw_thread_loop_get_loop(threadLoop_);
    timespec soon{0, 1};
    pw_loop_update_timer(loop, retryTimer_, &soon, nullptr, false);
}

// Arms the single retry timer for one shot. A new call replaces the pending time, so a 50 ms wait
// set by the folder watch overrides a longer one.
void PipeWireConnection::retryLater(std::chrono::milliseconds delay) {
    pw_loop* loop = pw_thread_loop_get_loop(threadLoop_);
    if (delay.count() == 0) { // disarm
        timespec zero{0, 0};
        pw_loop_update_timer(loop, retryTimer_, &zero, nullptr, false);
        return;
    }
    timespec value = toTimespec(delay);
    pw_loop_update_timer(loop, retryTimer_, &value, nullptr, false);
}

// The daemon's socket appearing in the runtime folder: connect at once rather than at the
// next retry.
void PipeWireConnection::watchRuntimeFolder() {
    // Non-blocking, because runtimeFolderChanged reads until nothing is left and would otherwise
    // stall the loop thread.
    inotifyFd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotifyFd_) return;
    // The folder is watched rather than the socket, which may not exist yet. If the watch cannot
    // be set up, reconnecting rests on the timer alone.
    if (::inotify_add_watch(inotifyFd_.get(), socketPath_.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        inotifyFd_.reset();
        return;
    }
    // `false` leaves closing the descriptor to `inotifyFd_`.
    folderWatch_ = pw_loop_add_io(pw_thread_loop_get_loop(threadLoop_), inotifyFd_.get(), SPA_IO_IN, false,
                                  &PipeWireConnectionEvents::folder, this);
}

void PipeWireConnection::runtimeFolderChanged() {
    // Aligned because inotify_event structures are read straight out of the buffer.
    alignas(inotify_event) char buffer[4096];
    bool socketAppeared = false;
    for (;;) {
        const ssize_t n = ::read(inotifyFd_.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Matches the file name only, so other files created in the folder, such as a lock
            // file, do not start an attempt.
            if (event->len > 0 && socketPath_.filename() == event->name) socketAppeared = true;
            // Records vary in length: the kernel pads the name with NULs and counts them in `len`.
            // For "pipewire-0" that is a 16-byte header plus 16 bytes of name, so `at` moves by
            // 32.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    // A moment's grace: the daemon binds the socket before it listens on it.
    if (socketAppeared) socketAppeared_ = true;
    // With a working connection the event is only remembered. After a loss not yet torn down, this
    // delays the pending teardown by 50 ms, and tryConnect then does both steps at once.
    if (socketAppeared && (!core_ || lost_)) retryLater(std::chrono::milliseconds(50));
}

} // namespace qv::pipewire
