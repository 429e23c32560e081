/*
 * Mirrors the PipeWire graph into local maps over one client connection and sends requests back
 * over it. Ready connects on demand: Connect hooks up the core and registry listeners, then makes
 * two Sync round trips while OnGlobal fills the maps on the loop thread. Later events that alter
 * the maps end in Changed, which wakes waiters and calls the listeners. A vanished daemon only
 * sets a flag in OnCoreError; the next Ready drops the old state through Forget and connects anew.
 * Callers' threads and the loop thread share all of this under the loop lock, which WaitFor gives
 * up while it sleeps.
 */
#include "platform/linux/pipewire/pipewire_graph.h"

#include <pipewire/extensions/metadata.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace zv::platform {
namespace {

constexpr double kAnswerSeconds = 5.0;  // a daemon that answers by then

PwProps FromDict(const spa_dict* dict) {
  PwProps out;
  if (dict == nullptr) return out;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    // A std::string cannot be built from a null pointer, so incomplete entries are skipped.
    if (item->key != nullptr && item->value != nullptr) out[item->key] = item->value;
  }
  return out;
}

const char* Get(const spa_dict* dict, const char* key) {
  return dict ? spa_dict_lookup(dict, key) : nullptr;
}

// libpipewire's log: one that keeps nothing. Set before pw_init, it takes the
// place of the default logger (which writes to stderr, at whatever level
// PIPEWIRE_DEBUG asks for, and warns there when a client configuration file
// is missing); standard error belongs to the tools' own lines.
void QuietLog(void*, spa_log_level, const char*, int, const char*, const char*, ...) {}
void QuietLogv(void*, spa_log_level, const char*, int, const char*, const char*, va_list) {}
void QuietLogt(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*,
               const char*, ...) {}
void QuietLogtv(void*, spa_log_level, const spa_log_topic*, const char*, int, const char*,
                const char*, va_list) {}
void QuietTopicInit(void*, spa_log_topic*) {}

// The method table and the logger are static because libpipewire keeps the pointer it is given for
// as long as it logs.
void InitQuietly() {
  static const spa_log_methods methods = {
      SPA_VERSION_LOG_METHODS, QuietLog, QuietLogv, QuietLogt, QuietLogtv, QuietTopicInit};
  static spa_log log = {
      SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &methods, nullptr),
      SPA_LOG_LEVEL_NONE};
  pw_log_set(&log);
  pw_init(nullptr, nullptr);
  pw_log_set_level(SPA_LOG_LEVEL_NONE);  // PIPEWIRE_DEBUG raised it
}

// Accepts a string only when all of it parses as a decimal number: "42" gives 42, while "42x", an
// empty string or null gives the fallback.
uint32_t ToId(const char* s, uint32_t fallback) {
  if (s == nullptr || *s == '\0') return fallback;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  return *end == '\0' ? static_cast<uint32_t>(v) : fallback;
}

}  // namespace

std::string PwNode::Prop(const char* key) const {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

// Takes the error with either sign. For example, -EPIPE (errno 32 on Linux) becomes code -20032.
Status PwStatus(int res) {
  const int err = res < 0 ? -res : res;
  return Status::Error(-(20000 + err), std::strerror(err));
}

// A bound node, client or metadata object and its listener.
struct PwGraph::Bound {
  PwGraph* graph = nullptr;
  uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

PwGraph::PwGraph() {
  InitQuietly();
  loop_ = pw_thread_loop_new("zv-audio", nullptr);
  // The real-time client configuration gives the graph's data thread a
  // real-time priority where the system grants one, as PipeWire's own
  // recorders have; without it that thread competes with every ordinary
  // process and misses cycles. Installations without that file get the
  // plain client configuration.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (context_ == nullptr) context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  pw_thread_loop_start(loop_);
}

pw_core* PwGraph::Ready(Status* status) {
  if (core_ != nullptr && !lost_) return core_;
  // Connect reuses the same members and hooks, so the dead connection has to be unhooked and put
  // aside first.
  if (core_ != nullptr) Forget();
  if (!Connect(status)) return nullptr;
  return core_;
}

bool PwGraph::Connect(Status* status) {
  // Null here means that neither client configuration gave a context, so there is nothing to
  // connect with.
  if (context_ == nullptr) {
    if (status) *status = PwStatus(-ENOTSUP);
    return false;
  }
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    if (status) *status = PwStatus(errno != 0 ? -errno : -ECONNREFUSED);
    return false;
  }
  lost_ = false;
  // Counted before the graph is read, so an attempt that connects but then fails to sync uses up a
  // number too.
  ++generation_;
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = OnCoreDone;
    e.error = OnCoreError;
    return e;
  }();
  pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = [](void* self, uint32_t id, uint32_t, const char* type, uint32_t,
                  const spa_dict* props) {
      static_cast<PwGraph*>(self)->OnGlobal(id, type, props);
    };
    e.global_remove = [](void* self, uint32_t id) {
      static_cast<PwGraph*>(self)->OnGlobalRemove(id);
    };
    return e;
  }();
  pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
  // The first answer brings the globals (and binds them), the second their info.
  if (!Sync() || !Sync()) {
    if (status) *status = PwStatus(-ETIMEDOUT);
    Forget();
    return false;
  }
  return true;
}

// Detaches every hook before letting go of the connection, so no event of the old one can reach
// this object again. The proxies are not destroyed here: their Bound records move to oldBound_ and
// stay allocated beside the old core. The generation does not move until the next Connect.
void PwGraph::Forget() {
  if (core_ == nullptr) return;
  for (auto& [id, b] : bound_) {
    spa_hook_remove(&b->listener);
    oldBound_.push_back(std::move(b));
  }
  bound_.clear();
  metadata_ = nullptr;
  spa_hook_remove(&registryListener_);
  spa_hook_remove(&coreListener_);
  // Streams and proxies made on this core may still be released later: the
  // core stays allocated, never used again.
  oldCores_.push_back(core_);
  core_ = nullptr;
  registry_ = nullptr;
  lost_ = false;
  nodes_.clear();
  ports_.clear();
  clients_.clear();
  metaValues_.clear();
  // Comes last, so listeners see the emptied cache and Current() returning null.
  Changed();
}

// The server handles requests in order, so its done event for this sequence number shows that
// everything sent earlier was handled as well. Without a live connection it fails at once instead
// of waiting out the time limit.
bool PwGraph::Sync() {
  if (core_ == nullptr || lost_) return false;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  // Loss of the connection ends the wait early and makes WaitFor return true, which is why lost_
  // is checked again below.
  const bool answered = WaitFor([&] { return lost_ || doneSeq_ == seq; }, kAnswerSeconds);
  return answered && !lost_;
}

void PwGraph::OnCoreDone(void* self, uint32_t id, int seq) {
  auto* g = static_cast<PwGraph*>(self);
  if (id != PW_ID_CORE) return;
  g->doneSeq_ = seq;
  g->Signal();
}

// Only a broken pipe on the core itself counts as losing the daemon; errors on other objects leave
// the connection in use. The cache stays filled until Ready calls Forget, but Current() returns
// null from here on.
void PwGraph::OnCoreError(void* self, uint32_t id, int, int res, const char*) {
  auto* g = static_cast<PwGraph*>(self);
  if (id == PW_ID_CORE && res == -EPIPE) {
    g->lost_ = true;  // the daemon went away
    g->Signal();
    g->Changed();
  }
}

// Nodes and clients are cached with the few announced properties first, then bound so that their
// info events can deliver the full set. Ports are read from the announcement alone. Types not
// handled here leave the maps as they are.
void PwGraph::OnGlobal(uint32_t id, const char* type, const spa_dict* props) {
  auto bind = [&](const char* iface, uint32_t version) -> Bound* {
    auto b = std::make_unique<Bound>();
    b->graph = this;
    b->id = id;
    b->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, iface, version, 0));
    if (b->proxy == nullptr) return nullptr;
    Bound* raw = b.get();
    // The event listener gets the raw pointer as its data and the hook is linked by address, so
    // the Bound lives on the heap, where its address holds when ownership moves to oldBound_.
    bound_[id] = std::move(b);
    return raw;
  };
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    PwNode& n = nodes_[id];
    n.id = id;
    n.props = FromDict(props);
    if (Bound* b = bind(PW_TYPE_INTERFACE_Node, PW_VERSION_NODE)) {
      static const pw_node_events events = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = [](void* data, const pw_node_info* info) {
          auto* b = static_cast<Bound*>(data);
          auto it = b->graph->nodes_.find(b->id);
          if (it == b->graph->nodes_.end()) return;
          // An info event may report some other change, such as a new state; the properties are
          // replaced, as a whole, only when the mask says they changed.
          if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS)
            it->second.props = FromDict(info->props);
          it->second.info = true;
          b->graph->Changed();
        };
        return e;
      }();
      pw_proxy_add_object_listener(b->proxy, &b->listener, &events, b);
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
    PwPort p;
    p.id = id;
    // A port without a usable node id gets SPA_ID_INVALID, so it is not mistaken for a port of
    // node 0.
    p.node = ToId(Get(props, PW_KEY_NODE_ID), SPA_ID_INVALID);
    p.index = ToId(Get(props, PW_KEY_PORT_ID), 0);
    const char* dir = Get(props, PW_KEY_PORT_DIRECTION);
    p.output = dir != nullptr && std::strcmp(dir, "out") == 0;
    const char* monitor = Get(props, PW_KEY_PORT_MONITOR);
    p.monitor = monitor != nullptr && std::strcmp(monitor, "true") == 0;
    const char* channel = Get(props, PW_KEY_AUDIO_CHANNEL);
    p.channel = channel ? channel : "";
    ports_[id] = p;
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    clients_[id] = FromDict(props);
    if (Bound* b = bind(PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT)) {
      static const pw_client_events events = [] {
        pw_client_events e{};
        e.version = PW_VERSION_CLIENT_EVENTS;
        e.info = [](void* data, const pw_client_info* info) {
          auto* b = static_cast<Bound*>(data);
          if (!(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS)) return;
          b->graph->clients_[b->id] = FromDict(info->props);
          b->graph->Changed();
        };
        return e;
      }();
      pw_proxy_add_object_listener(b->proxy, &b->listener, &events, b);
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const char* name = Get(props, PW_KEY_METADATA_NAME);
    // The first metadata object named "default" is used and others are ignored while it exists;
    // once OnGlobalRemove clears metadata_, a new one can take its place.
    if (name == nullptr || std::strcmp(name, "default") != 0 || metadata_ != nullptr) return;
    if (Bound* b = bind(PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA)) {
      metadata_ = reinterpret_cast<pw_metadata*>(b->proxy);
      static const pw_metadata_events events = [] {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = [](void* data, uint32_t subject, const char* key, const char*,
                        const char* value) -> int {
          auto* g = static_cast<Bound*>(data)->graph;
          auto& values = g->metaValues_;
          // A null key drops all values of the subject, and a null value drops just that key. So
          // (42, null) empties subject 42, while (42, "target.object", null) leaves its other
          // keys.
          if (key == nullptr) {
            std::erase_if(values, [&](const auto& kv) { return kv.first.first == subject; });
          } else if (value == nullptr) {
            values.erase({subject, key});
          } else {
            values[{subject, key}] = value;
          }
          g->Changed();
          return 0;
        };
        return e;
      }();
      pw_proxy_add_object_listener(b->proxy, &b->listener, &events, b);
    }
  }
  Changed();
}

// The event carries an id without a type, so every map is tried; erasing an id that a map does not
// hold does nothing.
void PwGraph::OnGlobalRemove(uint32_t id) {
  nodes_.erase(id);
  ports_.erase(id);
  clients_.erase(id);
  if (auto it = bound_.find(id); it != bound_.end()) {
    if (reinterpret_cast<pw_metadata*>(it->second->proxy) == metadata_) {
      metadata_ = nullptr;
      // The values belonged to the object that went away; a successor sends its own.
      metaValues_.clear();
    }
    // The hook sits in the Bound but is linked into the proxy's list, so it is unlinked while both
    // still exist.
    spa_hook_remove(&it->second->listener);
    pw_proxy_destroy(it->second->proxy);
    bound_.erase(it);
  }
  Changed();
}

void PwGraph::Changed() {
  Signal();  // a WaitFor may be waiting for this change
  // Works on a copy, so a callback may add or remove listeners without upsetting the loop; one
  // added now is first called at the next change.
  std::vector<Listener> now;
  for (auto& [id, l] : listeners_) now.push_back(l);
  for (auto& l : now) l();
}

PwProps PwGraph::MergedProps(const PwNode& node) const {
  PwProps merged = node.props;
  auto client = clients_.find(ToId(node.Prop(PW_KEY_CLIENT_ID).c_str(), SPA_ID_INVALID));
  if (client != clients_.end()) {
    // emplace leaves existing keys alone, which is what lets the node win: with application.id "a"
    // on the node and "b" on the client, the result is "a".
    for (const auto& [k, v] : client->second) merged.emplace(k, v);
  }
  return merged;
}

PwProps PwGraph::ClientProps(const PwNode& node) const {
  auto client = clients_.find(ToId(node.Prop(PW_KEY_CLIENT_ID).c_str(), SPA_ID_INVALID));
  return client != clients_.end() ? client->second : PwProps{};
}

// When several nodes share the name, the lowest id is returned. The pointer leads into the cache,
// so use it only under the lock and not across a wait, during which the node may be removed.
const PwNode* PwGraph::NodeByName(const std::string& name) const {
  for (const auto& [id, n] : nodes_) {
    if (n.Prop(PW_KEY_NODE_NAME) == name) return &n;
  }
  return nullptr;
}

std::optional<std::string> PwGraph::Metadata(uint32_t subject, const std::string& key) const {
  auto it = metaValues_.find({subject, key});
  if (it == metaValues_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<uint32_t, std::string>> PwGraph::MetadataWithKey(
    const std::string& key) const {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (const auto& [k, v] : metaValues_) {
    if (k.second == key) out.emplace_back(k.first, v);
  }
  return out;
}

// True means the request was sent, not that it was applied. The cache is updated at once, so the
// next Metadata call sees the new value before the server reports it. Listeners are not called
// from here, so one may set metadata without calling itself again.
bool PwGraph::SetMetadata(uint32_t subject, const std::string& key, const char* type,
                          const char* value) {
  if (metadata_ == nullptr || Current() == nullptr) return false;
  pw_metadata_set_property(metadata_, subject, key.c_str(), type, value);
  if (value == nullptr) {
    metaValues_.erase({subject, key});
  } else {
    metaValues_[{subject, key}] = value;
  }
  return true;
}

// A non-null proxy only shows that the request went out; the object exists once its global
// arrives. The caller has to destroy the proxy.
pw_proxy* PwGraph::CreateObject(const char* factory, const char* type, uint32_t version,
                                const PwProps& props) {
  if (Current() == nullptr) return nullptr;
  pw_properties* p = pw_properties_new(nullptr, nullptr);
  for (const auto& [k, v] : props) pw_properties_set(p, k.c_str(), v.c_str());
  auto* proxy =
      static_cast<pw_proxy*>(pw_core_create_object(core_, factory, type, version, &p->dict, 0));
  pw_properties_free(p);
  return proxy;
}

// The deadline is fixed once, so wakeups for unrelated changes do not extend it. The predicate is
// tested before the first sleep and once more after a timeout, so a condition met at the last
// moment still counts. Calling it on the loop thread would block the very events it waits for.
bool PwGraph::WaitFor(const std::function<bool()>& pred, double seconds) {
  timespec deadline;
  pw_thread_loop_get_time(loop_, &deadline, static_cast<int64_t>(seconds * SPA_NSEC_PER_SEC));
  while (!pred()) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) return pred();
  }
  return true;
}

// False means not waiting for the woken thread to accept the signal.
void PwGraph::Signal() { pw_thread_loop_signal(loop_, false); }

// Ids start at 1, which leaves 0 free to mean "not registered". The listener is not called for the
// present state.
int PwGraph::AddListener(Listener listener) {
  const int id = nextListener_++;
  listeners_[id] = std::move(listener);
  return id;
}

void PwGraph::RemoveListener(int id) { listeners_.erase(id); }

}  // namespace zv::platform
