#pragma once

#include "platform/io/UniqueFd.h"
#include "platform/pipewire/PipeWireLinkWatch.h"
#include "platform/pipewire/PipeWireVideoSource.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct spa_source;
struct spa_hook;

namespace qv::pipewire {

// The process's connection to the user's PipeWire daemon, on a PipeWire thread loop
// ("pipewire"), and the video source nodes published through it.
//
// While no daemon is reachable it logs one line and tries again every 2 s, and at once when
// the daemon's socket appears in the runtime folder (inotify). When the daemon goes away,
// every node is torn down (its reader, if any, told that streaming ended) and rebuilt once
// the connection is back. A reader that asks a node for a format it does not offer is refused
// with an error (PipeWireLinkWatch) instead of waiting forever. The socket is PIPEWIRE_REMOTE (default "pipewire-0") in
// PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR, as libpipewire resolves it.
//
// The "pipewire" thread asks for real-time scheduling (SCHED_FIFO 20) where the process may
// have it, so that on a loaded machine it still sees a failed link before the session manager
// has destroyed the reader it would refuse; one line says whether it got it.
//
// Threads: every method from any thread but the PipeWire thread itself; they take the loop's
// lock. Nodes' callbacks run on the PipeWire thread.
class PipeWireConnection {
public:
    static constexpr auto kRetryInterval = std::chrono::seconds(2);

    // Starts the thread and the first connection attempt; never fails for want of a daemon.
    explicit PipeWireConnection(std::string applicationName);
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // Publishes the node now if connected, else as soon as the connection is up.
    void addVideoSource(const std::shared_ptr<PipeWireVideoSource>& source);
    // Withdraws it; once this returns, none of its callbacks runs again.
    void removeVideoSource(const std::shared_ptr<PipeWireVideoSource>& source);

    bool isConnected() const;
    // Successful connections so far (the first one and every reconnection).
    uint64_t connectionCount() const;

private:
    friend struct PipeWireConnectionEvents;
    // PipeWire thread, loop lock held.
    void tryConnect();
    void disconnect();
    void coreError(uint32_t id, int res, const char* message);
    void retryLater(std::chrono::milliseconds delay);
    void watchRuntimeFolder();
    void runtimeFolderChanged();
    void raisePriority();

    const std::string applicationName_;
    std::filesystem::path socketPath_;
    pw_thread_loop* threadLoop_ = nullptr;
    pw_context* context_ = nullptr;

    // Loop lock.
    pw_core* core_ = nullptr;
    std::unique_ptr<spa_hook> coreListener_;
    std::unique_ptr<PipeWireLinkWatch> linkWatch_;
    spa_source* retryTimer_ = nullptr;
    spa_source* priorityTimer_ = nullptr; // fires once, on the PipeWire thread
    spa_source* folderWatch_ = nullptr;
    io::UniqueFd inotifyFd_; // watches the socket's folder while the daemon is away
    bool reportedUnreachable_ = false;
    bool lost_ = false;
    bool socketAppeared_ = false; // since the connection was lost
    uint64_t connections_ = 0;
    std::vector<std::shared_ptr<PipeWireVideoSource>> sources_;
};

} // namespace qv::pipewire
