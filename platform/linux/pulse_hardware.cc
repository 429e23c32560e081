// The audio hardware layer on the PulseAudio client API (also served by
// PipeWire's PulseAudio server).
//
// Objects: devices are the server's sources (name = description, UID = source
// name, one interleaved input buffer of all channels, nominal rate = source
// rate); the default system output is the default sink (UID = sink name);
// audio process objects are the processes owning playback streams (PID from
// application.process.id; bundle identifier from application.id, else
// application.process.binary, else application.name, over the stream's and
// its client's properties). IDs are handed out once per name and kept for
// the process's life. No server: lists are empty, values absent, and the next
// read tries again.
//
// A process tap records its processes' playback streams: unmuted through one
// monitor stream per playback stream (PulseTapMixer), muted through a private
// null sink the streams are moved into (PulseMuteRoute). Whatever the layer
// changed on the server is undone by DestroyProcessTap and, for any other way
// the process exits, by an exit-time handler of its own.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/linux/pulse_connection.h"
#include "platform/linux/pulse_error.h"
#include "platform/linux/pulse_mute.h"
#include "platform/linux/pulse_streams.h"
#include "platform/runtime.h"

namespace zv::platform {
namespace {

// The tap format in Read uses this with both flags below, which combine to 1 + 8 = 9.
constexpr uint32_t kFormatLinearPCM = FourCC("lpcm");
constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
// A tap's rate when the default sink can't be found as the tap is created.
constexpr double kFallbackRate = 48000.0;

// Test builds can make chosen steps fail: ZV_PULSE_FAULT names one.
bool Fault(const char* name) {
#ifdef ZV_PULSE_FAULTS
  const char* v = std::getenv("ZV_PULSE_FAULT");
  return v != nullptr && std::strcmp(v, name) == 0;
#else
  (void)name;
  // Without ZV_PULSE_FAULTS the environment is not read and each fault check is false.
  return false;
#endif
}

// What the latest listing said about a process. ReadProcesses fills it and nothing erases it, so
// an ID stays usable for a tap after the process's streams have gone.
struct ProcessInfo {
  std::optional<int32_t> pid;
  std::optional<std::string> bundle;
  uint32_t client = PA_INVALID_INDEX;
};

// The targets and rate are fixed at creation; later listings do not change them.
struct Tap {
  TapDescription description;
  PulseTapTargets targets;
  uint32_t rate = 0;
  std::unique_ptr<PulseMuteRoute> route;  // muted taps only
};

// A local record only, with no counterpart on the server. The tap IDs may outlive their taps, so
// DeviceStart looks them up again.
struct Aggregate {
  std::vector<AudioObjectID> taps;
  std::string mainSink;
};

// At most one of recorder and mixer is set, and either one being set means running. Procs live on
// the heap because the data callbacks keep a pointer to `block`, which must not move when the maps
// change.
struct Proc {
  AudioObjectID device = kAudioObjectUnknown;
  IOBlock block;
  std::unique_ptr<PulseRecorder> recorder;
  std::unique_ptr<PulseTapMixer> mixer;
};

// The buffer list lives on this stack and points into the recorded data, so the block may use both
// only during the call. No time stamps or output buffers are passed.
void CallBlock(const IOBlock& block, const void* data, size_t bytes, uint32_t channels) {
  if (data == nullptr || bytes == 0) return;  // holes are skipped, never invented
  AudioBufferList list;
  list.mNumberBuffers = 1;
  list.mBuffers[0].mNumberChannels = channels;
  list.mBuffers[0].mDataByteSize = static_cast<uint32_t>(bytes);
  list.mBuffers[0].mData = const_cast<void*>(data);
  block(nullptr, &list, nullptr, nullptr, nullptr);
}

// The maps below are touched only with conn_'s lock held. Devices, outputs and processes are found
// by a prefixed key behind their ID; taps and aggregates have no key and are found by ID in their
// own maps.
class PulseHardware final : public AudioHardware {
 public:
  // Does the whole read and keeps only the length. A list can grow or shrink before the caller
  // fetches it, which is why GetPropertyData clamps the copy.
  OSStatus GetPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                               uint32_t* outSize) override {
    std::vector<uint8_t> value;
    const OSStatus status = Read(object, address, &value);
    if (status == kNoErr) *outSize = static_cast<uint32_t>(value.size());
    return status;
  }

  OSStatus GetPropertyData(AudioObjectID object, const PropertyAddress& address, uint32_t* ioSize,
                           void* data) override {
    std::vector<uint8_t> value;
    const bool isString = address.selector == kSelName || address.selector == kSelDeviceUID ||
                          address.selector == kSelBundleID;
    // Strings are handed over as one StringRef, not as text bytes. Checking the room first avoids
    // a server request whose answer could not be delivered.
    if (isString && *ioSize < sizeof(StringRef)) return kHwBadPropertySize;
    const OSStatus status = Read(object, address, &value);
    if (status != kNoErr) return status;
    if (isString) {
      // The layer keeps no reference to this string, so releasing it falls to the caller.
      StringRef ref = new std::string(value.begin(), value.end());
      std::memcpy(data, &ref, sizeof(ref));
      *ioSize = sizeof(ref);
      return kNoErr;
    }
    // A short buffer gets a cut value, not an error: a 20-byte list read into 12 bytes copies the
    // first 12 and reports 12. An empty list succeeds with size 0.
    const uint32_t n = std::min<uint32_t>(*ioSize, static_cast<uint32_t>(value.size()));
    if (n > 0) std::memcpy(data, value.data(), n);
    *ioSize = n;
    return kNoErr;
  }

  // Processes are looked up in processes_, so an ID is known only after kSelProcesses has been
  // read. All targets are resolved before the server is contacted.
  OSStatus CreateProcessTap(const TapDescription& description, AudioObjectID* outTap) override {
    PulseLock lock(conn_);
    Tap tap;
    tap.description = description;
    for (AudioObjectID id : description.processes) {
      auto it = processes_.find(id);
      if (it == processes_.end()) return kHwBadObject;
      // A PID covers the streams of all clients reporting it; without one, the tap can only go by
      // the client index seen in the last listing.
      if (it->second.pid) {
        tap.targets.pids.insert(*it->second.pid);
      } else {
        tap.targets.clients.insert(it->second.client);
      }
    }
    if (description.processes.empty()) return kHwIllegalOperation;
    OSStatus status = kNoErr;
    if (conn_.Ready(&status) == nullptr) return status;
    PulseRemoveStaleSinks(conn_);
    // This rate is used for recording or mixing and is also what kSelTapFormat reports, so the two
    // agree even if the default output changes later.
    tap.rate = static_cast<uint32_t>(kFallbackRate);
    if (auto sink = DefaultSink()) tap.rate = sink->spec.rate;
    if (description.muteBehavior == TapMuteBehavior::kMuted) {
      // Armed before Create, so that the handler is already in place when the first change reaches
      // the server.
      ArmExitHandler();
      // The new route is not in taps_ yet, so UndoAll's loop would miss it; the count makes
      // UndoAll wait for it.
      ++creating_;
      tap.route = std::make_unique<PulseMuteRoute>(conn_, tap.targets, tap.rate);
      status = tap.route->Create();
      // UndoAll's wait is bounded and may have ended already, so a route finished during exit is
      // undone here.
      if (status == kNoErr && exiting_) tap.route->Undo();
      --creating_;
      // Wakes UndoAll to check the count again. This comes before the error return, so a failed
      // creation does not hold up the exit either.
      conn_.Signal();
      if (status != kNoErr) return status;
    }
    const AudioObjectID id = NewObject();
    taps_[id] = std::move(tap);
    *outTap = id;
    return kNoErr;
  }

  OSStatus DestroyProcessTap(AudioObjectID tap) override {
    PulseLock lock(conn_);
    auto it = taps_.find(tap);
    if (it == taps_.end()) return kHwBadObject;
    // The route is undone while its object still exists; erasing the entry destroys it. Aggregates
    // naming this tap keep its ID, and starting them then gives kHwBadObject.
    if (it->second.route) it->second.route->Undo();
    taps_.erase(it);
    return kNoErr;
  }

  // Checks and stores the description without changing anything on the server. A malformed
  // description gives kHwIllegalOperation; a tap or sink that can't be found gives kHwBadObject.
  OSStatus CreateAggregateDevice(const PlistDict& description, AudioObjectID* outDevice) override {
    PulseLock lock(conn_);
    Aggregate agg;
    if (const PlistValue* main = PlistFind(description, kAggMainSubDevice)) {
      if (main->AsString()) agg.mainSink = *main->AsString();
    }
    if (const PlistValue* taps = PlistFind(description, kAggTapList); taps && taps->AsArray()) {
      for (const PlistValue& entry : *taps->AsArray()) {
        const PlistDict* d = entry.AsDict();
        const PlistValue* uid = d ? PlistFind(*d, kSubTapUID) : nullptr;
        if (uid == nullptr || uid->AsString() == nullptr) return kHwIllegalOperation;
        AudioObjectID found = kAudioObjectUnknown;
        // The walk does not stop at a match, so if two taps share a UUID the one with the higher
        // ID, the newer, is taken.
        for (auto& [id, tap] : taps_) {
          if (tap.description.uuid == *uid->AsString()) found = id;
        }
        if (found == kAudioObjectUnknown) return kHwBadObject;
        agg.taps.push_back(found);
      }
    }
    // DeviceStart relies on this: it takes the first tap without checking for an empty list, and
    // an unmuted tap needs the main sink's monitor as its clock.
    if (agg.mainSink.empty() || agg.taps.empty()) return kHwIllegalOperation;
    OSStatus status = kNoErr;
    if (conn_.Ready(&status) == nullptr) return status;
    if (!FindSink(agg.mainSink)) return kHwBadObject;
    const AudioObjectID id = NewObject();
    aggregates_[id] = std::move(agg);
    *outDevice = id;
    return kNoErr;
  }

  OSStatus DestroyAggregateDevice(AudioObjectID device) override {
    PulseLock lock(conn_);
    if (aggregates_.erase(device) == 0) return kHwBadObject;
    return kNoErr;
  }

  // Only registers the block; nothing is recorded until DeviceStart. Aggregates and source devices
  // are accepted, while outputs, processes and bare taps are refused.
  OSStatus CreateIOProcIDWithBlock(IOProcID* outProc, AudioObjectID device,
                                   IOBlock block) override {
    PulseLock lock(conn_);
    if (aggregates_.count(device) == 0 && KindOf(device) != 's') return kHwBadObject;
    auto proc = std::make_unique<Proc>();
    proc->device = device;
    proc->block = std::move(block);
    // Counting up before use makes the first ID 1, so 0 is not a proc.
    const IOProcID id = ++nextProc_;
    procs_[id] = std::move(proc);
    *outProc = id;
    return kNoErr;
  }

  // Picks one of three paths: a muted tap records its private sink's monitor, an unmuted tap is
  // mixed from its streams, and a plain device records its source.
  OSStatus DeviceStart(AudioObjectID device, IOProcID procID) override {
    PulseLock lock(conn_);
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return kHwBadObject;
    Proc& proc = *it->second;
    if (proc.recorder || proc.mixer) return kNoErr;  // already running
    // The callbacks hold this pointer beyond the call. It stays good because the Proc is on the
    // heap and DestroyIOProcID moves it to retired_ instead of deleting it.
    const IOBlock* block = &proc.block;
    if (auto agg = aggregates_.find(device); agg != aggregates_.end()) {
      auto tap = taps_.find(agg->second.taps.front());
      if (tap == taps_.end()) return kHwBadObject;
      const uint32_t rate = tap->second.rate;
      if (tap->second.route) {
        // The private sink gets the tap's rate, and its monitor is recorded in stereo at that same
        // rate. exactMap is false here, so the server may remix channels.
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 2};
        pa_channel_map stereo;
        pa_channel_map_init_stereo(&stereo);
        proc.recorder = std::make_unique<PulseRecorder>(
            conn_, tap->second.route->monitorSource(), spec, stereo, false,
            [block](const void* data, size_t bytes) { CallBlock(*block, data, bytes, 2); });
        return StartOrDrop(proc);
      }
      // Looked up again at each start, since the sink may have gone since the aggregate was made.
      auto sink = FindSink(agg->second.mainSink);
      if (!sink) return kHwBadObject;
      proc.mixer = std::make_unique<PulseTapMixer>(
          conn_, tap->second.targets, rate, sink->monitorSource,
          [block](const void* data, size_t bytes) { CallBlock(*block, data, bytes, 2); });
      return StartOrDrop(proc);
    }
    auto source = FindSource(KeyOf(device).substr(2));
    if (!source) return kHwBadObject;
    // Rate, channels and map come from a fresh listing, not from sourceCache_. With exactMap true,
    // a four-channel source reaches the block as four interleaved channels, neither remixed nor
    // reordered.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, source->spec.rate, source->spec.channels};
    const uint32_t channels = source->spec.channels;
    proc.recorder =
        std::make_unique<PulseRecorder>(conn_, source->name, spec, source->map, true,
                                        [block, channels](const void* data, size_t bytes) {
                                          CallBlock(*block, data, bytes, channels);
                                        });
    return StartOrDrop(proc);
  }

  OSStatus DeviceStop(AudioObjectID device, IOProcID procID) override {
    PulseLock lock(conn_);
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return kHwBadObject;
    // Stopping a proc that isn't running does nothing and succeeds. The proc stays registered, so
    // DeviceStart can start it again with a new stream.
    StopProc(*it->second);
    return kNoErr;
  }

  OSStatus DestroyIOProcID(AudioObjectID device, IOProcID procID) override {
    PulseLock lock(conn_);
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return kHwBadObject;
    StopProc(*it->second);
    // The block stays alive: what it captured belongs to the caller until
    // the process ends.
    retired_.push_back(std::move(it->second));
    procs_.erase(it);
    return kNoErr;
  }

  // The exit-time handler: undoes every change on the server that is left.
  void UndoAll() {
    // Order matters: first mark the exit, then let creations finish, then stop the streams, and
    // only then undo the routes whose sinks those streams may be recording.
    PulseLock lock(conn_);
    exiting_ = true;
    // The limit keeps a stuck creation from blocking the process's exit for good.
    conn_.WaitFor([this] { return creating_ == 0; }, 10.0);
    for (auto& [id, proc] : procs_) StopProc(*proc);
    for (auto& [id, tap] : taps_) {
      if (tap.route) tap.route->Undo();
    }
  }

 private:
  static void OnExit();

  // Registers the handler once, however many muted taps are made. Only those need it, since
  // unmuted taps have no route to undo.
  void ArmExitHandler() {
    if (armed_) return;
    armed_ = true;
    std::atexit(OnExit);
  }

  OSStatus StartOrDrop(Proc& proc) {
    const OSStatus status = proc.recorder ? proc.recorder->Start() : proc.mixer->Start();
    // A failed start must also clear the pointer, or the next DeviceStart would take the proc for
    // already running and return success.
    if (status != kNoErr) StopProc(proc);
    return status;
  }

  // Leaves both pointers null, which is the stopped state DeviceStart tests for. Calling it on a
  // stopped proc has no effect.
  void StopProc(Proc& proc) {
    if (proc.recorder) proc.recorder->Stop();
    if (proc.mixer) proc.mixer->Stop();
    // Keep stopped streams' owners until the process ends: the loop thread
    // may still hold a queued callback for them.
    if (proc.recorder) retiredRecorders_.push_back(std::move(proc.recorder));
    if (proc.mixer) retiredMixers_.push_back(std::move(proc.mixer));
  }

  // One counter serves devices, outputs, processes, taps and aggregates, so an ID means one object
  // across all the maps and is not reused.
  AudioObjectID NewObject() { return nextId_++; }

  // Keys look like "s:mic", "o:speakers", "p:pid42" or "p:client7". A device that goes and comes
  // back under the same name gets its old ID. ids_ and keys_ must be filled together, as they are
  // each other's inverse.
  AudioObjectID IdFor(const std::string& key) {
    auto it = ids_.find(key);
    if (it != ids_.end()) return it->second;
    const AudioObjectID id = NewObject();
    ids_[key] = id;
    keys_[id] = key;
    return id;
  }

  // Empty for unknown IDs and also for taps and aggregates, which get their IDs without a key.
  std::string KeyOf(AudioObjectID id) const {
    auto it = keys_.find(id);
    return it == keys_.end() ? std::string() : it->second;
  }

  // 's' source device, 'o' sink (output), 'p' process, 0 unknown.
  char KindOf(AudioObjectID id) const {
    const std::string key = KeyOf(id);
    return key.size() >= 2 ? key[0] : 0;
  }

  // Asks for the whole source list on each call. No value means either no such source or no list;
  // callers tell these apart with conn_.Current().
  std::optional<PulseSource> FindSource(const std::string& name) {
    if (auto sources = conn_.Sources()) {
      for (PulseSource& s : *sources) {
        if (s.name == name) return s;
      }
    }
    return std::nullopt;
  }

  std::optional<PulseSink> FindSink(const std::string& name) {
    if (auto sinks = conn_.Sinks()) {
      for (PulseSink& s : *sinks) {
        if (s.name == name) return s;
      }
    }
    return std::nullopt;
  }

  // Needs two answers, the default's name and the sink list. It gives nothing if either is absent
  // or the name is not in the list.
  std::optional<PulseSink> DefaultSink() {
    auto name = conn_.DefaultSinkName();
    if (!name) return std::nullopt;
    return FindSink(*name);
  }

  // Appends, so lists can be built ID by ID and callers must clear the vector first. PutValue and
  // PutText replace the contents.
  static void PutID(std::vector<uint8_t>* out, AudioObjectID id) {
    const auto* b = reinterpret_cast<const uint8_t*>(&id);
    out->insert(out->end(), b, b + sizeof(id));
  }
  template <typename T>
  static void PutValue(std::vector<uint8_t>* out, const T& v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    out->assign(b, b + sizeof(v));
  }
  // No terminator is stored; the vector's size is the text's length.
  static void PutText(std::vector<uint8_t>* out, const std::string& text) {
    out->assign(text.begin(), text.end());
  }

  // The value of a property as bytes (strings as their text).
  OSStatus Read(AudioObjectID object, const PropertyAddress& a, std::vector<uint8_t>* out) {
    if (object == kAudioObjectSystemObject && a.selector == kSelDefaultOutput) {
      // Placed before the lock is taken, so the held call does not block other threads' use of the
      // layer.
      if (Fault("hold-output")) {
        for (;;) GetRuntime().Sleep(3600);  // until the process is ended
      }
      if (Fault("no-output")) return kHwUnknownProperty;
    }
    PulseLock lock(conn_);
    OSStatus status = kNoErr;
    if (object == kAudioObjectSystemObject) {
      switch (a.selector) {
        case kSelDevices: {
          auto sources = conn_.Sources();
          // With a connection, the failure is the server's own error; without one, it is reported
          // as connection refused.
          if (!sources) return conn_.Current() ? conn_.LastError() : Unreachable();
          out->clear();
          for (const PulseSource& s : *sources) {
            PutID(out, IdFor("s:" + s.name));
            // Refreshes the entry that later property reads answer from. Sources missing from this
            // listing keep their last entry, so their IDs still give a name and rate.
            sourceCache_[s.name] = s;
          }
          return kNoErr;
        }
        case kSelDefaultOutput: {
          auto sink = DefaultSink();
          if (!sink) return conn_.Current() ? kHwUnspecified : Unreachable();
          PutValue(out, IdFor("o:" + sink->name));
          return kNoErr;
        }
        case kSelProcesses:
          return ReadProcesses(out);
        default:
          return kHwUnknownProperty;
      }
    }
    const char kind = KindOf(object);
    // Drops the two-character prefix: "s:mic" becomes "mic". The length check keeps substr from
    // throwing on the empty key of a tap or unknown ID.
    const std::string name = KeyOf(object).size() > 2 ? KeyOf(object).substr(2) : "";
    if (kind == 's') {
      // Reading several properties of a device costs no server request, but the values are as old
      // as the last device listing.
      auto it = sourceCache_.find(name);
      if (it == sourceCache_.end()) {
        auto fresh = FindSource(name);
        if (!fresh) return conn_.Current() ? kHwBadObject : Unreachable();
        it = sourceCache_.emplace(name, *fresh).first;
      }
      const PulseSource& s = it->second;
      switch (a.selector) {
        case kSelName:
          PutText(out, s.description);
          return kNoErr;
        case kSelDeviceUID:
          PutText(out, s.name);
          return kNoErr;
        case kSelNominalRate:
          PutValue(out, static_cast<double>(s.spec.rate));
          return kNoErr;
        case kSelStreamConfig: {
          if (a.scope != kScopeInput) return kHwUnknownProperty;
          // Describes the layout only: one buffer holding all channels interleaved, with no data
          // attached.
          out->assign(AudioBufferListSize(1), 0);
          AudioBufferList list{};
          list.mNumberBuffers = 1;
          list.mBuffers[0].mNumberChannels = s.spec.channels;
          std::memcpy(out->data(), &list, AudioBufferListSize(1));
          return kNoErr;
        }
        default:
          return kHwUnknownProperty;
      }
    }
    if (kind == 'o') {
      // Unlike sources, outputs are not cached, so each property read asks the server and sees the
      // current rate.
      auto sink = FindSink(name);
      if (!sink) return conn_.Current() ? kHwBadObject : Unreachable();
      switch (a.selector) {
        case kSelName:
          PutText(out, sink->description);
          return kNoErr;
        case kSelDeviceUID:
          PutText(out, sink->name);
          return kNoErr;
        case kSelNominalRate:
          PutValue(out, static_cast<double>(sink->spec.rate));
          return kNoErr;
        default:
          return kHwUnknownProperty;
      }
    }
    if (kind == 'p') {
      // Answers from the last process listing without asking the server. A process known only by
      // its client has no PID to give.
      auto it = processes_.find(object);
      if (it == processes_.end()) return kHwBadObject;
      if (a.selector == kSelProcessPID) {
        if (!it->second.pid) return kHwUnknownProperty;
        PutValue(out, *it->second.pid);
        return kNoErr;
      }
      if (a.selector == kSelBundleID) {
        if (!it->second.bundle) return kHwUnknownProperty;
        PutText(out, *it->second.bundle);
        return kNoErr;
      }
      return kHwUnknownProperty;
    }
    // Taps have no key, so their kind is 0 and they get past the checks above to be found here by
    // ID.
    if (auto tap = taps_.find(object); tap != taps_.end()) {
      if (a.selector != kSelTapFormat) return kHwUnknownProperty;
      if (Fault("no-tap-format")) return kHwUnknownProperty;
      AudioStreamBasicDescription f{};
      f.mSampleRate = tap->second.rate;
      f.mFormatID = kFormatLinearPCM;
      f.mFormatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
      // Two channels of 32-bit float make 2 x 4 = 8 bytes per frame, and a packet is a single
      // frame. This matches the stereo float32 that both tap paths deliver.
      f.mBytesPerPacket = 8;
      f.mFramesPerPacket = 1;
      f.mBytesPerFrame = 8;
      f.mChannelsPerFrame = 2;
      f.mBitsPerChannel = 32;
      PutValue(out, f);
      return kNoErr;
    }
    (void)status;
    return kHwBadObject;
  }

  // Folds playback streams into processes. Two streams of PID 42 and one of client 7 without a PID
  // give two IDs, in order of first appearance.
  OSStatus ReadProcesses(std::vector<uint8_t>* out) {
    auto list = conn_.Playbacks();
    if (!list) return conn_.Current() ? conn_.LastError() : Unreachable();
    out->clear();
    std::vector<AudioObjectID> order;
    for (const PulsePlayback& p : *list) {
      const auto pid = p.Pid();
      // The different prefixes keep PID 42 and client 42 from sharing an ID.
      const std::string key =
          pid ? "p:pid" + std::to_string(*pid) : "p:client" + std::to_string(p.client);
      const AudioObjectID id = IdFor(key);
      ProcessInfo& info = processes_[id];
      // `order` also tells whether the process was seen in this listing; processes_ can't, since
      // it keeps entries from earlier ones. The first stream replaces the old details, and later
      // ones only fill in a missing bundle identifier.
      if (std::find(order.begin(), order.end(), id) == order.end()) {
        order.push_back(id);
        info = ProcessInfo{pid, p.BundleID(), p.client};
      } else if (!info.bundle) {
        info.bundle = p.BundleID();
      }
    }
    for (AudioObjectID id : order) PutID(out, id);
    return kNoErr;
  }

  // Gives -(10000 + 6) = -10006, whatever the reason there is no connection.
  OSStatus Unreachable() { return PulseStatus(PA_ERR_CONNECTIONREFUSED); }

  PulseConnection& conn_ = *new PulseConnection();  // never destroyed
  AudioObjectID nextId_ = 100;
  std::map<std::string, AudioObjectID> ids_;
  std::map<AudioObjectID, std::string> keys_;
  // Keyed by source name without the "s:" prefix.
  std::map<std::string, PulseSource> sourceCache_;
  std::map<AudioObjectID, ProcessInfo> processes_;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::map<IOProcID, std::unique_ptr<Proc>> procs_;
  // Holds destroyed procs so their blocks outlive them; the two lists below do the same for
  // stopped streams. Nothing empties them while the process runs.
  std::vector<std::unique_ptr<Proc>> retired_;
  std::vector<std::unique_ptr<PulseRecorder>> retiredRecorders_;
  std::vector<std::unique_ptr<PulseTapMixer>> retiredMixers_;
  IOProcID nextProc_ = 0;
  // Muted tap creations in progress, raised and lowered under the lock in CreateProcessTap.
  int creating_ = 0;
  bool exiting_ = false;
  bool armed_ = false;
};

// The object is made on first use, and static initialisation keeps that to one even with several
// threads calling. Leaving it undestroyed lets the exit handler use it whatever the order of
// static destruction.
PulseHardware& Backend() {
  static PulseHardware* hw = new PulseHardware();  // never destroyed
  return *hw;
}

// std::atexit takes a plain function without arguments, so the handler reaches the object through
// Backend().
void PulseHardware::OnExit() { Backend().UndoAll(); }

}  // namespace

AudioHardware& GetAudioHardware() { return Backend(); }

}  // namespace zv::platform
