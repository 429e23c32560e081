// Muting a tapped application without touching the server's mute or volume
// (servers persist both per application): its playback streams are moved into
// a private null sink, whose monitor the tap records, and moved back when the
// tap goes.
//
// The private sink's name is "zvtap_<owner pid>_<random hex>": never reused,
// and a sink whose owner no longer runs is a leftover of a tool that was
// killed; PulseRemoveStaleSinks unloads those (their streams fall back to the
// server's default sink).
//
// Threads: everything is called with the loop lock held from a thread other
// than the loop thread; the route follows new streams on the loop thread.
#ifndef ZV_PLATFORM_LINUX_PULSE_PULSE_MUTE_H_
#define ZV_PLATFORM_LINUX_PULSE_PULSE_MUTE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/pulse/pulse_connection.h"
#include "platform/linux/pulse/pulse_streams.h"

namespace zv::platform {

// A new private sink name owned by this process (audio_private_name.h).
std::string PulseNewPrivateSinkName();
// The owner PID in a private sink name, or none for other names.
std::optional<int> PulsePrivateSinkOwner(const std::string& sinkName);

// Unloads every private null sink whose owner process is gone.
void PulseRemoveStaleSinks(PulseConnection& conn);

class PulseMuteRoute {
 public:
  PulseMuteRoute(PulseConnection& conn, PulseTapTargets targets, uint32_t rate);
  ~PulseMuteRoute();

  // Loads the private sink and moves the targets' streams into it; from then
  // on new streams of the targets are moved too. 0, or the server's refusal
  // (then nothing of it is left on the server).
  Status Create();
  // The private sink's monitor source (valid after Create succeeded).
  const std::string& monitorSource() const { return monitor_; }
  const std::string& sinkName() const { return sinkName_; }

  // Moves the streams back where they came from (or to the default sink when
  // that is gone) and unloads the private sink. Idempotent; works on a new
  // connection too, finding the sink by its name.
  void Undo();

 private:
  void Follow(const std::vector<PulsePlayback>& list);  // loop thread

  PulseConnection& conn_;
  PulseTapTargets targets_;
  uint32_t rate_;
  std::string sinkName_;
  std::string monitor_;
  uint32_t sinkIndex_ = PA_INVALID_INDEX;
  uint32_t fallbackSink_ = PA_INVALID_INDEX;  // the default sink at creation
  std::map<uint32_t, uint32_t> origin_;       // playback stream -> its sink before
  int listener_ = 0;
  bool loaded_ = false;
  bool scanning_ = false, rescan_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_PULSE_PULSE_MUTE_H_
