// One client connection to the PipeWire daemon and what it knows of the
// graph: a pw_thread_loop (the loop thread), the context and core on it, and
// a cache of the registry's nodes, ports, clients and the "default" metadata,
// kept current by the server's events.
//
// Used by the native backend (pipewire_backend.cc) and its captures
// (pipewire_capture.*). The loop thread is started once and runs until the
// process ends. The connection is made on demand and made again after the
// daemon went away: the old core is kept (never used again) so that streams
// and proxies made on it can still be released safely. Nodes and clients
// are bound so their full properties are known (the registry only announces
// a few).
//
// Threads: every method must be called with the loop lock held (PwLock), from
// any thread but the loop thread, except where noted. Listener callbacks run
// with the lock held, on the loop thread (or on the thread whose request
// found the connection lost and dropped the cache).
#ifndef ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_GRAPH_H_
#define ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_GRAPH_H_

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "platform/types.h"

namespace zv::platform {

using PwProps = std::map<std::string, std::string>;

struct PwNode {
  uint32_t id = 0;
  PwProps props;      // full properties, once the node's info arrived
  bool info = false;  // props are complete
  std::string Prop(const char* key) const;
};

struct PwPort {
  uint32_t id = 0;
  uint32_t node = 0;
  uint32_t index = 0;  // port.id: the order within its node and direction
  bool output = false;
  bool monitor = false;
  std::string channel;  // audio.channel ("FL", "AUX0", "MONO", ...)
};

class PwGraph {
 public:
  PwGraph();            // starts the loop thread; connects on first Ready()
  ~PwGraph() = delete;  // lives until the process ends

  pw_thread_loop* loop() const { return loop_; }

  // The core when connected, after connecting (again) and reading the graph
  // when needed; null when the daemon does not answer. *status gets why.
  pw_core* Ready(Status* status = nullptr);
  // The connected core or null, without trying to connect.
  pw_core* Current() const { return lost_ ? nullptr : core_; }
  // Counts connections made so far: what was made under one generation is
  // dead once the number moved on.
  uint64_t generation() const { return generation_; }
  // Waits until the server has handled everything asked so far and its
  // answers (and the info of new objects) arrived. False when it did not
  // answer.
  bool Sync();

  const std::map<uint32_t, PwNode>& nodes() const { return nodes_; }
  const std::map<uint32_t, PwPort>& ports() const { return ports_; }
  // A node's properties merged with its client's (the node's value wins).
  PwProps MergedProps(const PwNode& node) const;
  // The properties of the node's client (empty when it is not known).
  PwProps ClientProps(const PwNode& node) const;
  const PwNode* NodeByName(const std::string& name) const;

  // The "default" metadata: a value, and setting (value null: removing) one.
  std::optional<std::string> Metadata(uint32_t subject, const std::string& key) const;
  // Every subject that has `key`, with its value.
  std::vector<std::pair<uint32_t, std::string>> MetadataWithKey(const std::string& key) const;
  bool SetMetadata(uint32_t subject, const std::string& key, const char* type, const char* value);

  // Makes an object with factory `factory` on the server, owned by this
  // client (it goes when the client goes). Null when the request failed.
  pw_proxy* CreateObject(const char* factory, const char* type, uint32_t version,
                         const PwProps& props);

  // Waits (releasing the lock) until pred() holds or `seconds` passed.
  bool WaitFor(const std::function<bool()>& pred, double seconds);
  void Signal();  // wakes WaitFor (any thread holding the lock, or the loop)

  // Called on the loop thread whenever the cached graph changed.
  using Listener = std::function<void()>;
  int AddListener(Listener listener);
  void RemoveListener(int id);

 private:
  struct Bound;

  bool Connect(Status* status);
  void Forget();  // drops the connection and the cache (keeps the old core)
  void Changed();
  void OnGlobal(uint32_t id, const char* type, const spa_dict* props);
  void OnGlobalRemove(uint32_t id);
  static void OnCoreDone(void* self, uint32_t id, int seq);
  static void OnCoreError(void* self, uint32_t id, int seq, int res, const char* message);

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  bool lost_ = false;
  uint64_t generation_ = 0;
  int doneSeq_ = -1;

  std::map<uint32_t, PwNode> nodes_;
  std::map<uint32_t, PwPort> ports_;
  std::map<uint32_t, PwProps> clients_;
  std::map<uint32_t, std::unique_ptr<Bound>> bound_;  // nodes, clients, the metadata
  pw_metadata* metadata_ = nullptr;
  std::map<std::pair<uint32_t, std::string>, std::string> metaValues_;
  std::vector<pw_core*> oldCores_;
  std::vector<std::unique_ptr<Bound>> oldBound_;

  int nextListener_ = 1;
  std::map<int, Listener> listeners_;
};

class PwLock {
 public:
  explicit PwLock(PwGraph& g) : loop_(g.loop()) { pw_thread_loop_lock(loop_); }
  ~PwLock() { pw_thread_loop_unlock(loop_); }
  PwLock(const PwLock&) = delete;
  PwLock& operator=(const PwLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// The failure for a PipeWire error (a negative errno): code -(20000 + errno),
// the system's text for it.
Status PwStatus(int res);

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_GRAPH_H_
