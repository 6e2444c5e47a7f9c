#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct pw_core;
struct pw_registry;
struct pw_proxy;
struct spa_pod;
struct spa_hook;
struct spa_dict;

namespace qv::pipewire {

// Watches the daemon's links for readers of this process's nodes whose format negotiation
// failed ("no more input formats": the reader asked for a format the node does not offer).
// PipeWire tells only the link's creator (the session manager); the reader itself would wait
// forever. Such a reader is told with an error on its own node (pw_client_error), which ends
// its stream with that text, and the refusal is logged once per link.
//
// A node streams one format. A reader that comes while it streams is linked in that format
// whatever it asked for (PipeWire imposes a running node's format), and fails on its own with
// a bare error (GStreamer's "Internal data stream error") or takes pictures of another size
// than it asked for. So the formats such a reader accepts (its EnumFormat) are asked of the
// daemon, filtered by the format streamed now; when none accepts it, the reader is told, as
// above, with a text that names the format streamed now.
//
// Threads: the connection's PipeWire thread only (created and destroyed with the core).
class PipeWireLinkWatch {
public:
    // What the watch needs of one of this process's nodes.
    struct OwnNodeAnswer {
        std::string refusal;             // for a reader asking a format the node does not offer
        std::vector<uint8_t> busyFormat; // while it streams: that format (a SPA Format pod), else empty
        std::string busyRefusal;         // for a reader that accepts none of it
    };
    // Answers, for a node id of the daemon, what to tell its readers when it is one of this
    // process's nodes, or nothing.
    using OwnNode = std::function<std::optional<OwnNodeAnswer>(uint32_t nodeId)>;

    PipeWireLinkWatch(pw_core* core, OwnNode ownNode);
    ~PipeWireLinkWatch();
    PipeWireLinkWatch(const PipeWireLinkWatch&) = delete;
    PipeWireLinkWatch& operator=(const PipeWireLinkWatch&) = delete;

private:
    friend struct PipeWireLinkWatchEvents;
    struct Link {
        PipeWireLinkWatch* watch = nullptr;
        uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        std::unique_ptr<spa_hook> listener;
        bool refused = false;
        // The check of a reader that came while the node streams.
        bool checked = false;
        uint32_t outputNode = 0, inputNode = 0;
        std::string busyRefusal;
        pw_proxy* reader = nullptr; // the reader's node, asked for its formats
        std::unique_ptr<spa_hook> readerListener;
        int syncSeq = -1;  // the core's answer once the formats have come
        bool accepts = false; // a format of the reader's, filtered by the streamed one, came
    };

    void global(uint32_t id, const char* type, const spa_dict* props);
    void globalRemoved(uint32_t id);
    void linkInfo(Link& link, uint32_t outputNode, uint32_t inputNode, int state, const char* error);
    void checkReader(Link& link, const std::vector<uint8_t>& busyFormat);
    void coreDone(int seq);
    void refuse(Link& link, const std::string& why, const std::string& text);
    static void release(Link& link);

    pw_core* const core_;
    const OwnNode ownNode_;
    pw_registry* registry_ = nullptr;
    std::unique_ptr<spa_hook> registryListener_;
    std::unique_ptr<spa_hook> coreListener_;
    std::map<uint32_t, uint32_t> nodeClients_; // node id → id of the client that made it
    std::map<uint32_t, std::unique_ptr<Link>> links_;
};

} // namespace qv::pipewire
