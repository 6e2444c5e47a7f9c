/*
 * Follows the links that leave this process's nodes and reports an error to the client of a reader
 * that cannot be served. Registry events fill two maps, nodes to clients and links to their state.
 * Each link's info events then lead to a refusal at once, when the link has failed, or to a
 * question about the reader's formats, when the node is already streaming. That question ends in
 * coreDone, which refuses if no format came before the sync's answer. Both ways meet in refuse,
 * which needs the reader's client from the first map.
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

// Registry and core callbacks get the watch as data, link and reader callbacks get the Link. The
// event tables are static because a hook keeps a pointer to its table for as long as it is
// registered.
struct PipeWireLinkWatchEvents {
    static void global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
        static_cast<PipeWireLinkWatch*>(data)->global(id, type, props);
    }
    static void globalRemove(void* data, uint32_t id) { static_cast<PipeWireLinkWatch*>(data)->globalRemoved(id); }
    static void readerParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
        auto* link = static_cast<PipeWireLinkWatch::Link*>(data);
        // The daemon has already filtered by the streamed format, so a single non-null param is
        // enough to accept the reader.
        if (id == SPA_PARAM_EnumFormat && param) link->accepts = true;
    }
    static void coreDone(void* data, uint32_t id, int seq) {
        if (id == PW_ID_CORE) static_cast<PipeWireLinkWatch*>(data)->coreDone(seq);
    }
    static const pw_node_events& readerEvents() {
        static const pw_node_events e = [] {
            pw_node_events v{};
            v.version = PW_VERSION_NODE_EVENTS;
            v.param = &PipeWireLinkWatchEvents::readerParam;
            return v;
        }();
        return e;
    }
    static const pw_core_events& coreEvents() {
        static const pw_core_events e = [] {
            pw_core_events v{};
            v.version = PW_VERSION_CORE_EVENTS;
            v.done = &PipeWireLinkWatchEvents::coreDone;
            return v;
        }();
        return e;
    }
    static void linkInfo(void* data, const pw_link_info* info) {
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
    // Without a registry both listeners stay null and nothing is watched; the destructor tests for
    // this.
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (!registry_) return;
    registryListener_ = std::make_unique<spa_hook>();
    std::memset(registryListener_.get(), 0, sizeof(spa_hook));
    pw_registry_add_listener(registry_, registryListener_.get(), &PipeWireLinkWatchEvents::registryEvents(), this);
    coreListener_ = std::make_unique<spa_hook>();
    std::memset(coreListener_.get(), 0, sizeof(spa_hook));
    pw_core_add_listener(core_, coreListener_.get(), &PipeWireLinkWatchEvents::coreEvents(), this);
}

PipeWireLinkWatch::~PipeWireLinkWatch() {
    // Hooks are unlinked here while their memory still exists; clearing the map then frees them.
    for (auto& [id, link] : links_)
        release(*link);
    links_.clear();
    if (coreListener_) spa_hook_remove(coreListener_.get());
    if (registry_) {
        spa_hook_remove(registryListener_.get());
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
}

void PipeWireLinkWatch::global(uint32_t id, const char* type, const spa_dict* props) {
    if (!type) return;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* client = props ? spa_dict_lookup(props, PW_KEY_CLIENT_ID) : nullptr;
        // Recorded for every node that names a client, since a node appears before it is known
        // whether it will read from ours. The property is decimal text: "42" becomes 42.
        if (client) nodeClients_[id] = uint32_t(std::strtoul(client, nullptr, 10));
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) return;
    // Only links from this process's nodes are followed (a desktop has many others).
    const char* output = props ? spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE) : nullptr;
    // A link that does not name its output node passes; linkInfo asks again with the ids from the
    // link's info.
    if (output && !ownNode_(uint32_t(std::strtoul(output, nullptr, 10)))) return;
    auto link = std::make_unique<Link>();
    link->watch = this;
    link->id = id;
    link->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
    // Nothing is stored on failure, so each entry in links_ has a proxy and a listener, as release
    // expects.
    if (!link->proxy) return;
    link->listener = std::make_unique<spa_hook>();
    std::memset(link->listener.get(), 0, sizeof(spa_hook));
    pw_proxy_add_object_listener(link->proxy, link->listener.get(), &PipeWireLinkWatchEvents::linkEvents(),
                                 link.get());
    // The listener holds the Link's address, which stays the same when the unique_ptr moves into
    // the map.
    links_[id] = std::move(link);
}

// The id alone does not tell a node from a link, so both maps are tried.
void PipeWireLinkWatch::globalRemoved(uint32_t id) {
    nodeClients_.erase(id);
    auto it = links_.find(id);
    if (it == links_.end()) return;
    release(*it->second);
    links_.erase(it);
}

// Each hook is removed before its proxy is destroyed. The caller must erase the Link afterwards,
// as its proxy pointer is left dangling.
void PipeWireLinkWatch::release(Link& link) {
    if (link.reader) {
        spa_hook_remove(link.readerListener.get());
        pw_proxy_destroy(link.reader);
        link.reader = nullptr;
    }
    spa_hook_remove(link.listener.get());
    pw_proxy_destroy(link.proxy);
}

void PipeWireLinkWatch::linkInfo(Link& link, uint32_t outputNode, uint32_t inputNode, int state, const char* error) {
    if (link.refused) return;
    const auto own = ownNode_(outputNode);
    if (!own) return;
    link.outputNode = outputNode;
    link.inputNode = inputNode;
    // A failed link comes before the busy check: its reader gets the general refusal even while
    // the node streams.
    if (state == PW_LINK_STATE_ERROR) {
        refuse(link, error ? error : "format negotiation failed", own->refusal);
        return;
    }
    // The check runs once per link. A link reported before the node streams stays unchecked, and a
    // later info event can still start it. The text is copied because the answer arrives after
    // `own` is gone.
    if (!link.checked && !own->busyFormat.empty() && inputNode != SPA_ID_INVALID) {
        link.checked = true;
        link.busyRefusal = own->busyRefusal;
        checkReader(link, own->busyFormat);
    }
}

// Asks the daemon for the reader's formats that accept the one streamed now (the daemon
// filters), then for a sync: when the sync answers before any such format, it accepts none.
void PipeWireLinkWatch::checkReader(Link& link, const std::vector<uint8_t>& busyFormat) {
    link.reader = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, link.inputNode, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    // syncSeq stays -1 and reader null, so coreDone passes this link over and the reader is left
    // alone.
    if (!link.reader) return;
    link.readerListener = std::make_unique<spa_hook>();
    std::memset(link.readerListener.get(), 0, sizeof(spa_hook));
    pw_proxy_add_object_listener(link.reader, link.readerListener.get(), &PipeWireLinkWatchEvents::readerEvents(),
                                 &link);
    pw_node_enum_params(reinterpret_cast<pw_node*>(link.reader), 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX,
                        reinterpret_cast<const spa_pod*>(busyFormat.data()));
    // The sync must follow the format request, because the daemon answers in order; sent first, it
    // would be answered before any format and refuse every reader. If it returns 7, done(7)
    // settles this link.
    link.syncSeq = pw_core_sync(core_, PW_ID_CORE, 0);
}

void PipeWireLinkWatch::coreDone(int seq) {
    for (auto& [id, link] : links_) {
        // Other syncs on the same core end up here too, so the number has to match.
        if (link->syncSeq != seq || !link->reader) continue;
        link->syncSeq = -1;
        if (!link->accepts && !link->refused)
            refuse(*link, "it accepts none of the format streamed now", link->busyRefusal);
    }
}

void PipeWireLinkWatch::refuse(Link& link, const std::string& why, const std::string& text) {
    // Set before anything can return early, so that a reader whose client is unknown is still
    // logged just once.
    link.refused = true;
    logger().error("PipeWire: refused reader node " + std::to_string(link.inputNode) + " of node " +
                   std::to_string(link.outputNode) + ": " + why + " — " + text);
    auto client = nodeClients_.find(link.inputNode);
    if (client == nodeClients_.end()) return;
    auto* proxy = static_cast<pw_client*>(
        pw_registry_bind(registry_, client->second, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (!proxy) return;
    // The error goes through the client's proxy but names the reader's node, so the client's other
    // nodes are not addressed.
    pw_client_error(proxy, link.inputNode, -EINVAL, text.c_str());
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
}

} // namespace qv::pipewire
