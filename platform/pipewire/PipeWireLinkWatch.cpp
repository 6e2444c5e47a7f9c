#include "platform/pipewire/PipeWireLinkWatch.h"

#include "platform/log/Logger.h"

#include <pipewire/pipewire.h>

#include <algorithm>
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
    static void readerParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
        auto* link = static_cast<PipeWireLinkWatch::Link*>(data);
        if (id == SPA_PARAM_EnumFormat && param) link->accepts = true;
    }
    static void coreDone(void* data, uint32_t id, int seq) {
        if (id == PW_ID_CORE) static_cast<PipeWireLinkWatch*>(data)->coreDone(seq);
    }
    static void clientInfo(void* data, const pw_client_info* info) {
        auto* client = static_cast<PipeWireLinkWatch::Client*>(data);
        if (info) client->watch->clientInfo(client->id, info->props);
    }
    static const pw_client_events& clientEvents() {
        static const pw_client_events e = [] {
            pw_client_events v{};
            v.version = PW_VERSION_CLIENT_EVENTS;
            v.info = &PipeWireLinkWatchEvents::clientInfo;
            return v;
        }();
        return e;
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

PipeWireLinkWatch::PipeWireLinkWatch(pw_core* core, OwnNode ownNode, Readers readers)
    : core_(core), ownNode_(std::move(ownNode)), readers_(std::move(readers)) {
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
    for (auto& [id, link] : links_)
        release(*link);
    links_.clear();
    for (auto& [id, client] : clients_) {
        spa_hook_remove(client->listener.get());
        pw_proxy_destroy(client->proxy);
    }
    clients_.clear();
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
        if (client) nodeClients_[id] = uint32_t(std::strtoul(client, nullptr, 10));
        updateReaders(); // a reader's node can be listed after its link
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) return;
    // Only links from this process's nodes are followed (a desktop has many others).
    const char* output = props ? spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE) : nullptr;
    if (output && !ownNode_(uint32_t(std::strtoul(output, nullptr, 10)))) return;
    auto link = std::make_unique<Link>();
    link->watch = this;
    link->id = id;
    if (output) link->outputNode = uint32_t(std::strtoul(output, nullptr, 10));
    if (const char* input = props ? spa_dict_lookup(props, PW_KEY_LINK_INPUT_NODE) : nullptr)
        link->inputNode = uint32_t(std::strtoul(input, nullptr, 10));
    link->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
    if (!link->proxy) return;
    link->listener = std::make_unique<spa_hook>();
    std::memset(link->listener.get(), 0, sizeof(spa_hook));
    pw_proxy_add_object_listener(link->proxy, link->listener.get(), &PipeWireLinkWatchEvents::linkEvents(),
                                 link.get());
    links_[id] = std::move(link);
    updateReaders();
}

void PipeWireLinkWatch::globalRemoved(uint32_t id) {
    nodeClients_.erase(id);
    if (auto client = clients_.find(id); client != clients_.end()) {
        spa_hook_remove(client->second->listener.get());
        pw_proxy_destroy(client->second->proxy);
        clients_.erase(client);
    }
    auto it = links_.find(id);
    if (it == links_.end()) return;
    const uint32_t node = it->second->outputNode;
    release(*it->second);
    links_.erase(it);
    updateReaders();
    if (node == 0) return;
    for (const auto& [other, link] : links_)
        if (link->outputNode == node) return;
    suspend(node);
}

// The buffers a reader held when it went never come back to the node: they were the link's,
// and the port keeps them for the next link, which PipeWire gives the same buffers. A V4L2
// program under pw-v4l2 holds three of the four when it stops, the next reader gets none, and
// the node finds no free buffer for any picture until the session manager suspends the idle
// node, seconds later. Suspending it at once (what WirePlumber does after 5 s) clears its
// format and buffers, and the next reader negotiates both afresh.
void PipeWireLinkWatch::suspend(uint32_t node) {
    auto* proxy =
        static_cast<pw_node*>(pw_registry_bind(registry_, node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!proxy) return;
    const spa_command command = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
    pw_node_send_command(proxy, &command);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
    logger().info("PipeWire: the last reader of node " + std::to_string(node) +
                  " left: the node is suspended, so that the next reader gets fresh buffers");
}

void PipeWireLinkWatch::updateReaders() {
    if (!readers_) return;
    std::map<uint32_t, std::vector<std::string>> now;
    for (const auto& [id, link] : links_) {
        if (link->outputNode == 0 || link->refused) continue;
        auto& names = now[link->outputNode];
        auto client = nodeClients_.find(link->inputNode);
        if (client == nodeClients_.end()) continue;
        auto known = clients_.find(client->second);
        if (known == clients_.end()) {
            auto asked = std::make_unique<Client>();
            asked->watch = this;
            asked->id = client->second;
            asked->proxy = static_cast<pw_proxy*>(
                pw_registry_bind(registry_, client->second, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
            if (!asked->proxy) continue;
            asked->listener = std::make_unique<spa_hook>();
            std::memset(asked->listener.get(), 0, sizeof(spa_hook));
            pw_proxy_add_object_listener(asked->proxy, asked->listener.get(), &PipeWireLinkWatchEvents::clientEvents(),
                                         asked.get());
            clients_[client->second] = std::move(asked);
            continue; // named once its info comes
        }
        const std::string& name = known->second->name;
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // Nodes whose readers all went are told too, once.
    for (const auto& [node, names] : toldReaders_)
        now.try_emplace(node);
    for (auto& [node, names] : now) {
        auto told = toldReaders_.find(node);
        if (told != toldReaders_.end() ? told->second == names : names.empty()) continue;
        if (names.empty()) {
            toldReaders_.erase(node);
        } else {
            toldReaders_[node] = names;
        }
        readers_(node, names);
    }
}

void PipeWireLinkWatch::clientInfo(uint32_t id, const spa_dict* props) {
    auto it = clients_.find(id);
    if (it == clients_.end() || !props) return;
    const char* name = spa_dict_lookup(props, PW_KEY_APP_NAME);
    if (!name || !*name) name = spa_dict_lookup(props, PW_KEY_APP_PROCESS_BINARY);
    if (!name || !*name || it->second->name == name) return;
    it->second->name = name;
    updateReaders();
}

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
    if (state == PW_LINK_STATE_ERROR) {
        refuse(link, error ? error : "format negotiation failed", own->refusal);
        return;
    }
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
    if (!link.reader) return;
    link.readerListener = std::make_unique<spa_hook>();
    std::memset(link.readerListener.get(), 0, sizeof(spa_hook));
    pw_proxy_add_object_listener(link.reader, link.readerListener.get(), &PipeWireLinkWatchEvents::readerEvents(),
                                 &link);
    pw_node_enum_params(reinterpret_cast<pw_node*>(link.reader), 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX,
                        reinterpret_cast<const spa_pod*>(busyFormat.data()));
    link.syncSeq = pw_core_sync(core_, PW_ID_CORE, 0);
}

void PipeWireLinkWatch::coreDone(int seq) {
    for (auto& [id, link] : links_) {
        if (link->syncSeq != seq || !link->reader) continue;
        link->syncSeq = -1;
        if (!link->accepts && !link->refused)
            refuse(*link, "it accepts none of the format streamed now", link->busyRefusal);
    }
}

void PipeWireLinkWatch::refuse(Link& link, const std::string& why, const std::string& text) {
    link.refused = true;
    updateReaders();
    logger().error("PipeWire: refused reader node " + std::to_string(link.inputNode) + " of node " +
                   std::to_string(link.outputNode) + ": " + why + " — " + text);
    auto client = nodeClients_.find(link.inputNode);
    if (client == nodeClients_.end()) return;
    auto* proxy = static_cast<pw_client*>(
        pw_registry_bind(registry_, client->second, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (!proxy) return;
    pw_client_error(proxy, link.inputNode, -EINVAL, text.c_str());
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
}

} // namespace qv::pipewire
