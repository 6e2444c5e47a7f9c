#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

struct pw_core;
struct pw_registry;
struct pw_proxy;
struct spa_hook;
struct spa_dict;

namespace qv::pipewire {

// Watches the daemon's links for readers of this process's nodes whose format negotiation
// failed ("no more input formats": the reader asked for a format the node does not offer).
// PipeWire tells only the link's creator (the session manager); the reader itself would wait
// forever. Such a reader is told with an error on its own node (pw_client_error), which ends
// its stream with that text, and the refusal is logged once per link.
//
// Threads: the connection's PipeWire thread only (created and destroyed with the core).
class PipeWireLinkWatch {
public:
    // Answers, for a node id of the daemon, the text to refuse its readers with when it is one
    // of this process's nodes (what it offers), or nothing.
    using OwnNode = std::function<std::optional<std::string>(uint32_t nodeId)>;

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
    };

    void global(uint32_t id, const char* type, const spa_dict* props);
    void globalRemoved(uint32_t id);
    void linkInfo(Link& link, uint32_t outputNode, uint32_t inputNode, int state, const char* error);

    pw_core* const core_;
    const OwnNode ownNode_;
    pw_registry* registry_ = nullptr;
    std::unique_ptr<spa_hook> registryListener_;
    std::map<uint32_t, uint32_t> nodeClients_; // node id → id of the client that made it
    std::map<uint32_t, std::unique_ptr<Link>> links_;
};

} // namespace qv::pipewire
