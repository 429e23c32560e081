/*
 * Diverts chosen nodes into a private null sink by writing their target in the graph's metadata,
 * and can put the old targets back. Create makes the sink, waits until it shows in the graph, then
 * registers Follow as a listener and runs it once for the nodes already there. Undo reverses this
 * from the targets saved in moved_, provided the connection is still the one the sink was made on.
 */
#include "platform/linux/pipewire/pipewire_mute.h"

#include <cerrno>
#include <utility>

#include "platform/linux/audio/audio_private_name.h"

namespace zv::platform {

void PwRemoveStaleMoves(PwGraph& graph) {
  bool changed = false;
  // MetadataWithKey returns a copy, so removing values inside the loop does not disturb it.
  for (const auto& [subject, value] : graph.MetadataWithKey(kPwTargetKey)) {
    if (PrivateNameIsStale(value)) {
      changed |= graph.SetMetadata(subject, kPwTargetKey, nullptr, nullptr);
    }
  }
  if (changed) graph.Sync();  // done before the tap reports anything
}

PwMuteRoute::PwMuteRoute(PwGraph& graph, Wants wants, uint32_t rate)
    : graph_(graph), wants_(std::move(wants)), rate_(rate) {}

PwMuteRoute::~PwMuteRoute() { Undo(); }

Status PwMuteRoute::Create() {
  Status status;
  if (graph_.Ready(&status) == nullptr) return status;
  // Read after Ready, which may itself have connected and moved the number.
  generation_ = graph_.generation();
  sinkName_ = NewPrivateName();
  sink_ = graph_.CreateObject("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE,
                              {{"factory.name", "support.null-audio-sink"},
                               {PW_KEY_NODE_NAME, sinkName_},
                               {PW_KEY_NODE_DESCRIPTION, "zv-tap muted capture"},
                               {PW_KEY_MEDIA_CLASS, "Audio/Sink"},
                               {"audio.rate", std::to_string(rate_)},
                               {"audio.channels", "2"},
                               {"audio.position", "FL,FR"},
                               {"priority.session", "0"},
                               {"priority.driver", "0"},
                               {"monitor.channel-volumes", "false"},
                               {PW_KEY_OBJECT_LINGER, "false"}});
  if (sink_ == nullptr ||
      !graph_.WaitFor([&] { return graph_.NodeByName(sinkName_) != nullptr; }, 3.0)) {
    if (sink_ != nullptr) pw_proxy_destroy(sink_);
    sink_ = nullptr;
    // With the connection still up the code is -20005 (EIO); otherwise it is -20111
    // (ECONNREFUSED).
    return PwStatus(graph_.Current() ? -EIO : -ECONNREFUSED);
  }
  listener_ = graph_.AddListener([this] { Follow(); });
  Follow();
  return Status::Ok();
}

bool PwMuteRoute::Current() const { return sink_ != nullptr && graph_.generation() == generation_; }

void PwMuteRoute::Undo() {
  // Must come first: Sync below releases the lock, and a Follow run then would move the nodes back
  // into the sink.
  if (listener_ != 0) graph_.RemoveListener(listener_);
  listener_ = 0;
  if (graph_.Current() != nullptr && graph_.generation() == generation_) {
    for (const auto& [node, before] : moved_) {
      // A node that had no target before gets a null value, which removes the key.
      graph_.SetMetadata(node, kPwTargetKey, before ? "Spa:String" : nullptr,
                         before ? before->c_str() : nullptr);
    }
    if (sink_ != nullptr) pw_proxy_destroy(sink_);
    graph_.Sync();
  }
  moved_.clear();
  sink_ = nullptr;
}

void PwMuteRoute::Follow() {
  if (sink_ == nullptr || graph_.Current() == nullptr || graph_.generation() != generation_) {
    return;
  }
  for (const auto& [id, node] : graph_.nodes()) {
    if (!wants_(graph_, node)) continue;
    auto now = graph_.Metadata(id, kPwTargetKey);
    if (now && *now == sinkName_) continue;
    // Only the first target seen is saved: if a node goes from "a" to the sink, is set to "b" and
    // is caught again, Undo restores "a".
    if (moved_.count(id) == 0) moved_[id] = now;
    graph_.SetMetadata(id, kPwTargetKey, "Spa:String", sinkName_.c_str());
  }
}

}  // namespace zv::platform
