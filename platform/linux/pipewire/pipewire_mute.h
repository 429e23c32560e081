// Muting a tapped application on PipeWire without touching the server's
// mute or volume (servers persist both per application): a private null sink
// is made (owned by our client, so it goes when we go) and the processes'
// nodes are sent there by the "default" metadata's target.object of each
// node, the way a user's move is made; the session manager follows it. Undo
// gives every node its previous value back.
//
// The sink's name is a private name (audio_private_name.h); a target.object
// that points at the private sink of a tool that no longer runs is a leftover
// of a killed run, which PwRemoveStaleMoves removes.
//
// Threads: everything is called with the loop lock held (PwLock) from a
// thread other than the loop thread; the route follows new nodes on the loop
// thread.
#ifndef ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_MUTE_H_
#define ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_MUTE_H_

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/pipewire/pipewire_graph.h"
#include "platform/types.h"

namespace zv::platform {

// The metadata key a node's destination is set under.
inline constexpr const char* kPwTargetKey = "target.object";

// Removes target.object values that point at private sinks of tools that no
// longer run: their nodes go back where the session manager puts them.
void PwRemoveStaleMoves(PwGraph& graph);

class PwMuteRoute {
 public:
  // True for a node the route should move (called on the loop thread too).
  using Wants = std::function<bool(const PwGraph&, const PwNode&)>;

  PwMuteRoute(PwGraph& graph, Wants wants, uint32_t rate);
  ~PwMuteRoute();  // Undo()
  PwMuteRoute(const PwMuteRoute&) = delete;
  PwMuteRoute& operator=(const PwMuteRoute&) = delete;

  // Makes the stereo sink at `rate` and moves the wanted nodes into it; from
  // then on nodes that appear later are moved too. 0, or why it failed (then
  // nothing of it is left on the server).
  Status Create();
  // True while the sink exists on the current connection (a new daemon
  // means the sink went with the old one).
  bool Current() const;
  // The sink's node name (valid after Create succeeded).
  const std::string& sinkName() const { return sinkName_; }

  // Gives every moved node its previous target back and removes the sink.
  // Idempotent; on a new connection it only forgets (the sink went with the
  // daemon that had it).
  void Undo();

 private:
  void Follow();  // loop thread

  PwGraph& graph_;
  Wants wants_;
  uint32_t rate_;
  uint64_t generation_ = 0;
  std::string sinkName_;
  pw_proxy* sink_ = nullptr;
  std::map<uint32_t, std::optional<std::string>> moved_;  // node -> its target before
  int listener_ = 0;
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_MUTE_H_
