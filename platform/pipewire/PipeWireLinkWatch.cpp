/*
 * Finds links from this process's nodes that fail and reports the failure to the client that owns
 * the reading node. Registry events fill a map from node to client and bind the links worth
 * following; a bound link then reports its state to linkInfo, which asks the ownNode_ callback for
 * the refusal text and sends it as an error. The registry and the link proxies belong to the core,
 * so this object must be destroyed before the core is disconnected.
 */
#include "platform/pipewire/PipeWireLinkWatch.h"

#include "platform/log/Logger.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qv::pipewire {

namespace {
const log::Logger& logger() {
    static const log::Logger l("com.lantrel.QuorviMac.Extension", "pipewire");
    return l;
}
} // namespace

struct PipeWireLinkWatchEvents {
    static void global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
        static_cast<PipeWireLinkWatch*>(data)->global(id, type, props);
    }
    static void globalRemove(void* data, uint32_t id) { static_cast<PipeWireLinkWatch*>(data)->globalRemoved(id); }
    static void linkInfo(void* data, const pw_link_info* info) {
        // Link events carry the Link itself as their data, not the watch, so the handler knows
        // which link changed; its `watch` pointer leads back.
        auto* link = static_cast<PipeWireLinkWatch::Link*>(data);
        if (info)
            link->watch->linkInfo(*link, info->output_node_id, info->input_node_id, int(info->state), info->error);
    }
    static const pw_registry_events& registryEvents() {
        static const pw_registry_events e = [] {
            pw_registry_events v{};
            v.version = PW_VERSION_REGISTRY_EVENTS;
            v.global = &PipeWireLinkWatchEvents::global;
            v.global_remove = &PipeWireLinkWatchEvents::globalRemove;
            return v;
        }();
        return e;
    }
    static const pw_link_events& linkEvents() {
        static const pw_link_events e = [] {
            pw_link_events v{};
            v.version = PW_VERSION_LINK_EVENTS;
            v.info = &PipeWireLinkWatchEvents::linkInfo;
            return v;
        }();
        return e;
    }
};

PipeWireLinkWatch::PipeWireLinkWatch(pw_core* core, OwnNode ownNode) : core_(core), ownNode_(std::move(ownNode)) {
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    // Without a registry no event arrives and the object stays idle; the destructor checks for
    // this.
    if (!registry_) return;
    registryListener_ = std::make_unique<spa_hook>();
    std::memset(registryListener_.get(), 0, sizeof(spa_hook));
    pw_registry_add_listener(registry_, registryListener_.get(), &PipeWireLinkWatchEvents::registryEvents(), this);
}

PipeWireLinkWatch::~PipeWireLinkWatch() {
    // Each hook is removed before its proxy is destroyed, because it sits in a list inside that
    // proxy.
    for (auto& [id, link] : links_) {
        spa_hook_remove(link->listener.get());
        pw_proxy_destroy(link->proxy);
    }
    links_.clear();
    if (registry_) {
        spa_hook_remove(registryListener_.get());
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
}

void PipeWireLinkWatch::global(uint32_t id, const char* type, const spa_dict* props) {
    if (!type) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* client = props ? spa_dict_lookup(props, PW_KEY_CLIENT_ID) : nullptr;
        // The registry gives ids as decimal text. A node without a client id is not recorded, so
        // an error for it can only be logged.
        if (client) nodeClients_[id] = uint32_t(std::strtoul(client, nullptr, 10));
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) return;
    // Only links from this process's nodes are followed (a desktop has many others).
    const char* output = props ? spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE) : nullptr;
    // A link that does not name its output node is followed anyway; linkInfo checks the node id
    // again once the link reports it.
    if (output && !ownNode_(uint32_t(std::strtoul(output, nullptr, 10)))) return;
    auto link = std::make_unique<Link>();
    link->watch = this;
    link->id = id;
    // The registry announces only that a link exists; its state and error text arrive only through
    // a bound proxy.
    link->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
    if (!link->proxy) return;
    link->listener = std::make_unique<spa_hook>();
    std::memset(link->listener.get(), 0, sizeof(spa_hook));
    // The listener keeps the raw Link pointer. Moving the unique_ptr into the map below leaves the
    // Link at the same address.
    pw_proxy_add_object_listener(link->proxy, link->listener.get(), &PipeWireLinkWatchEvents::linkEvents(),
                                 link.get());
    links_[id] = std::move(link);
}

void PipeWireLinkWatch::globalRemoved(uint32_t id) {
    // A removal does not say what kind of object went, so both maps are tried. An entry left
    // behind could name the wrong client once the daemon gives the id to something else.
    nodeClients_.erase(id);
    auto it = links_.find(id);
    if (it == links_.end()) return;
    spa_hook_remove(it->second->listener.get());
    pw_proxy_destroy(it->second->proxy);
    links_.erase(it);
}

void PipeWireLinkWatch::linkInfo(Link& link, uint32_t outputNode, uint32_t inputNode, int state, const char* error) {
    // Link info can arrive many times; `refused` limits the log line and the error to one for each
    // link.
    if (link.refused || state != PW_LINK_STATE_ERROR) return;
    const auto refusal = ownNode_(outputNode);
    if (!refusal) return;
    link.refused = true;
    logger().error("PipeWire: refused reader node " + std::to_string(inputNode) + " of node " +
                   std::to_string(outputNode) + ": " + (error ? error : "format negotiation failed") + " — " +
                   *refusal);
    auto client = nodeClients_.find(inputNode);
    // The reader's client is not known, so the refusal stays in the log only.
    if (client == nodeClients_.end()) return;
    auto* proxy = static_cast<pw_client*>(
        pw_registry_bind(registry_, client->second, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (!proxy) return;
    // The error is sent on the reader's own node id, so its client can tell which object failed.
    // The client proxy is bound for this one message and dropped right after it.
    pw_client_error(proxy, inputNode, -EINVAL, refusal->c_str());
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
}

} // namespace qv::pipewire
