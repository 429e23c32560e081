/*
 * Plays a scripted audio system back from the scenario's JSON. A property read is answered by
 * Resolve, which builds the value from the script, after which Override may change its status or
 * reported size. The create calls hand out scripted ids and remember them in tapId_ and aggId_,
 * which later reads, IO scripts and destroy calls are matched against. IO runs in order:
 * CreateIOProcIDWithBlock makes a Registration, DeviceStart turns its script into SimCycles and
 * launches RunCycles on a detached thread, and DeviceStop ends that and waits. mu_ guards the
 * hardware state and each Registration's mu its run flags; where both are held, mu_ is taken
 * first.
 */
#include "platform/sim/sim_audio_hardware.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sim/sim_world.h"

namespace zv::sim {

using platform::AudioObjectID;
using platform::IOProcID;
using platform::OSStatus;
using platform::PropertyAddress;

// JSON has no literal for NaN or infinity, hence the words. *out is written only when the result
// is true, so a caller's preset value survives a refusal.
bool JsonRate(const nlohmann::json& j, const char* key, double* out) {
  if (!j.is_object() || !j.contains(key)) return false;
  const auto& v = j[key];
  if (v.is_number()) {
    *out = v.get<double>();
    return true;
  }
  if (!v.is_string()) return false;
  const std::string text = v.get<std::string>();
  if (text == "nan") {
    *out = std::numeric_limits<double>::quiet_NaN();
  } else if (text == "inf") {
    *out = std::numeric_limits<double>::infinity();
  } else if (text == "-inf") {
    *out = -std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  return true;
}

SimCycle::SimCycle(const nlohmann::json& cycle) {
  const nlohmann::json empty = nlohmann::json::array();
  // Both branches are const lvalues, so this binds without copying the script; `empty` has to
  // outlive the loop below for that reason.
  const auto& buffers = cycle.is_object() && cycle.contains("buffers") ? cycle["buffers"] : empty;
  const uint32_t n = static_cast<uint32_t>(buffers.size());
  // The division rounds down, so one word is added to cover the rest: 20 bytes give 20 / 8 + 1 = 3
  // words, or 24 bytes. Storage in uint64_t gives the list the 8-byte alignment its pointer
  // members need.
  list_.assign(platform::AudioBufferListSize(n) / sizeof(uint64_t) + 1, 0);
  auto* list = reinterpret_cast<platform::AudioBufferList*>(list_.data());
  list->mNumberBuffers = n;
  data_.resize(n);
  for (uint32_t b = 0; b < n; ++b) {
    const auto& spec = buffers[b];
    const uint32_t bytes = static_cast<uint32_t>(JsonNumber(spec, "bytes", 0));
    auto& words = data_[b];
    // For 10 bytes this makes 10 / 4 + 1 = 3 words. The loop fills two of them, and the third
    // keeps its 0xEE pattern, whose first two bytes still lie inside the announced size.
    words.assign(bytes / 4 + 1, 0xEEEEEEEEu);  // one spare word: never a null pointer
    // The default start lets a sample's value tell where it came from: 200003 is sample 3 of
    // buffer 2. That holds while buffers stay below 100000 samples and values below 2^24, beyond
    // which a float can't hold each whole number.
    const double start = JsonNumber(spec, "start", 100000.0 * b);
    // An empty "values" list counts as absent, since the modulo below would otherwise divide by
    // zero.
    const bool explicitValues =
        spec.contains("values") && spec["values"].is_array() && !spec["values"].empty();
    for (uint32_t i = 0; i < bytes / 4; ++i) {
      const float value = explicitValues ? spec["values"][i % spec["values"].size()].get<float>()
                                         : static_cast<float>(start + i);
      // Copying the bytes stores the float's bit pattern in the integer word without breaking the
      // aliasing rules.
      std::memcpy(&words[i], &value, 4);
    }
    list->mBuffers[b].mNumberChannels = static_cast<uint32_t>(JsonNumber(spec, "channels", 1));
    list->mBuffers[b].mDataByteSize = bytes;
    // A null buffer still announces its byte size. Otherwise the pointer leads into this object's
    // data_, so a copied SimCycle would still point at the samples of its source.
    list->mBuffers[b].mData = JsonBool(spec, "null", false) ? nullptr : words.data();
  }
}

namespace {

// One IO proc registration; never destroyed (its thread and block may run
// while the process exits).
struct Registration {
  AudioObjectID device = 0;
  IOProcID proc = 0;
  // Called by RunCycles with no lock held.
  platform::IOBlock block;
  // A private copy, so the IO thread can read it without taking the hardware's mu_.
  nlohmann::json io;  // the IO script of the device
  // Filled by DeviceStart before the IO thread exists and not changed afterwards, so RunCycles
  // walks it without a lock.
  std::vector<std::unique_ptr<SimCycle>> cycles;
  // Guards started, stopped and inCycle; cv signals that inCycle has fallen.
  std::mutex mu;
  std::condition_variable cv;
  // Set by the first successful DeviceStart and never cleared, which keeps a registration to one
  // IO thread.
  bool started = false;
  // Never cleared either: once stopped, a registration delivers nothing more, and a client that
  // wants IO again has to create a new one.
  bool stopped = false;
  bool inCycle = false;
};

// Body of the IO thread. It ends either because stopped was seen, with no closing log entry, or
// because the rounds ran out, which logs the number of cycles delivered.
void RunCycles(Registration* reg) {
  const long repeat = static_cast<long>(JsonNumber(reg->io, "repeat", 1));
  const auto interval =
      std::chrono::microseconds(static_cast<long>(JsonNumber(reg->io, "interval_us", 0)));
  long delivered = 0;
  // A negative repeat makes the first test true for good, so only stopped ends the loop.
  for (long round = 0; repeat < 0 || round < repeat; ++round) {
    // Without this check an empty list with a negative repeat would spin for ever.
    if (reg->cycles.empty()) break;
    for (const auto& cycle : reg->cycles) {
      {
        std::lock_guard<std::mutex> lock(reg->mu);
        // Testing stopped and raising inCycle under one lock leaves DeviceStop no gap: either it
        // sees the cycle and waits, or this thread sees the stop and leaves.
        if (reg->stopped) return;
        reg->inCycle = true;
      }
      // The block must not call DeviceStop for its own registration: that waits for inCycle to
      // fall, which happens only after the block has returned.
      reg->block(nullptr, cycle->list(), nullptr, nullptr, nullptr);
      ++delivered;
      {
        std::lock_guard<std::mutex> lock(reg->mu);
        reg->inCycle = false;
      }
      reg->cv.notify_all();
      // inCycle is already false here, so a DeviceStop during the pause returns at once; the
      // thread notices the stop when it wakes.
      if (interval.count() > 0) std::this_thread::sleep_for(interval);
    }
  }
  // Three cycles with a repeat of 2 log 6; an empty list logs 0.
  SimWorld::Get().Log("audio.cycles_done",
                      {{"device", reg->device}, {"proc", reg->proc}, {"cycles", delivered}});
}

// Converts recursively for the call log. Whatever is not a string, bool or array is taken to be a
// dictionary, so a further kind of value needs its own branch before the last step.
nlohmann::json PlistToJson(const platform::PlistValue& value) {
  if (const auto* s = value.AsString()) return *s;
  if (const auto* b = value.AsBool()) return *b;
  if (const auto* a = value.AsArray()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : *a) out.push_back(PlistToJson(v));
    return out;
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : *value.AsDict()) out[k] = PlistToJson(v);
  return out;
}

// A property's value as the sim holds it.
struct Value {
  // When this is not kNoErr, the other fields carry no value.
  OSStatus status = platform::kNoErr;
  std::vector<uint8_t> bytes;
  // Strings leave bytes empty, because GetPropertyData has to make a new reference for each read.
  bool isString = false;
  std::optional<std::string> text;  // for strings: none is a null reference
};

// Copies the object's raw bytes, so T has to be trivially copyable.
template <typename T>
Value Plain(const T& v) {
  Value out;
  out.bytes.resize(sizeof v);
  std::memcpy(out.bytes.data(), &v, sizeof v);
  return out;
}

Value Failed(OSStatus status = kUnknownProperty) {
  Value v;
  v.status = status;
  return v;
}

// A string entry: a string, null (a null reference) or absent (failure).
Value StringOf(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return Failed();
  Value v;
  v.isString = true;
  // A value of another type, such as a number, ends up as a null reference just as null does.
  if (j[key].is_string()) v.text = j[key].get<std::string>();
  return v;
}

class SimAudioHardware final : public platform::AudioHardware {
 public:
  // Takes a copy of the section. Obj, List and FindById return references into it, which stay
  // valid because nothing changes audio_ after construction.
  SimAudioHardware() : audio_(SimWorld::Get().Section("audio")) {
    if (!audio_.is_object()) audio_ = nlohmann::json::object();
    const char* log = std::getenv("ZV_SIM_LOG");
    // Reads are logged only if ZV_SIM_LOG is set and not empty, and the scenario has not turned
    // "log_reads" off.
    logReads_ = log != nullptr && *log != '\0' && JsonBool(audio_, "log_reads", true);
  }

  OSStatus GetPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                               uint32_t* outSize) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (object == platform::kAudioObjectSystemObject &&
        address.selector == platform::kSelProcesses) {
      // A size query for the process list opens a new attempt, and the data read that follows uses
      // the same number. The first query is attempt 0, so a process with "from_attempt" 2 first
      // shows at the third.
      attempt_ = nextAttempt_++;
    }
    Value v = Resolve(object, address);
    const nlohmann::json* over = Override(object, address);
    // An override can fail a read that resolved, but can't rescue one that did not.
    if (v.status == platform::kNoErr && over) {
      v.status = static_cast<OSStatus>(JsonNumber(*over, "size_status", 0));
    }
    // A string property is reported as the size of the reference, 8 bytes, not as the length of
    // its text.
    uint32_t size = v.isString ? 8 : static_cast<uint32_t>(v.bytes.size());
    if (over && over->contains("size")) size = static_cast<uint32_t>(JsonNumber(*over, "size", 0));
    // On failure the caller's variable is left alone, although the log entry still carries the
    // computed size.
    if (v.status == platform::kNoErr) *outSize = size;
    LogProp("audio.size", object, address, v.status, size);
    return v.status;
  }

  OSStatus GetPropertyData(AudioObjectID object, const PropertyAddress& address, uint32_t* ioSize,
                           void* data) override {
    std::lock_guard<std::mutex> lock(mu_);
    Value v = Resolve(object, address);
    const nlohmann::json* over = Override(object, address);
    if (v.status == platform::kNoErr && over) {
      v.status = static_cast<OSStatus>(JsonNumber(*over, "data_status", 0));
    }
    uint32_t written = 0;
    if (v.status == platform::kNoErr) {
      if (v.isString) {
        if (*ioSize < sizeof(platform::StringRef)) {
          v.status = kBadObject;
        } else {
          // Each successful read allocates a new string and the sim keeps no pointer to it, so
          // releasing it falls to the caller. A null reference is still a successful read that
          // writes the pointer's bytes.
          platform::StringRef ref = v.text ? new std::string(*v.text) : nullptr;
          std::memcpy(data, &ref, sizeof ref);
          written = sizeof ref;
        }
      } else {
        // A buffer that is too small gets a cut value and success. If the process list grew from
        // two ids to three since the size query, room for 8 bytes takes the first two of the 12.
        written = std::min<uint32_t>(*ioSize, static_cast<uint32_t>(v.bytes.size()));
        if (written > 0) std::memcpy(data, v.bytes.data(), written);
      }
      // On success the caller learns how much was written; on failure *ioSize keeps what it passed
      // in.
      if (v.status == platform::kNoErr) *ioSize = written;
    }
    LogProp("audio.read", object, address, v.status, written);
    return v.status;
  }

  // The work is split off so that mu_ is released before MaybeBlock. Blocking with it held would
  // hang the other threads' calls as well. The aggregate and IO proc calls follow the same
  // pattern.
  OSStatus CreateProcessTap(const platform::TapDescription& description,
                            AudioObjectID* outTap) override {
    const OSStatus status = CreateProcessTapLocked(description, outTap);
    MaybeBlock("audio.create_tap");
    return status;
  }

  // Takes mu_ itself, in spite of the name. The mutex is not recursive, so a caller must not hold
  // it; the same goes for the other two methods named this way.
  OSStatus CreateProcessTapLocked(const platform::TapDescription& description,
                                  AudioObjectID* outTap) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto& tap = Obj(audio_, "tap");
    const OSStatus status = static_cast<OSStatus>(JsonNumber(tap, "create_status", 0));
    const AudioObjectID id = static_cast<AudioObjectID>(JsonNumber(tap, "id", 400));
    if (status == platform::kNoErr) {
      *outTap = id;
      // One tap is remembered at a time, and its id opens the format property in Resolve.
      tapId_ = id;
    }
    SimWorld::Get().Log(
        "audio.create_tap",
        {{"processes", description.processes},
         {"uuid", description.uuid},
         {"private", description.isPrivate},
         {"mute",
          description.muteBehavior == platform::TapMuteBehavior::kMuted ? "muted" : "unmuted"},
         {"status", status},
         {"tap", status == platform::kNoErr ? id : 0}});
    return status;
  }

  OSStatus DestroyProcessTap(AudioObjectID tap) override {
    std::lock_guard<std::mutex> lock(mu_);
    OSStatus status = kBadObject;
    // Zero means "no tap", so it has to be ruled out before the comparison. Destroying the same
    // tap twice fails the second time.
    if (tap != 0 && tap == tapId_) {
      tapId_ = 0;
      status = platform::kNoErr;
    }
    SimWorld::Get().Log("audio.destroy_tap", {{"tap", tap}, {"status", status}});
    return status;
  }

  OSStatus CreateAggregateDevice(const platform::PlistDict& description,
                                 AudioObjectID* outDevice) override {
    const OSStatus status = CreateAggregateDeviceLocked(description, outDevice);
    MaybeBlock("audio.create_aggregate");
    return status;
  }

  OSStatus CreateAggregateDeviceLocked(const platform::PlistDict& description,
                                       AudioObjectID* outDevice) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto& agg = Obj(audio_, "aggregate");
    const OSStatus status = static_cast<OSStatus>(JsonNumber(agg, "create_status", 0));
    const AudioObjectID id = static_cast<AudioObjectID>(JsonNumber(agg, "id", 500));
    if (status == platform::kNoErr) {
      *outDevice = id;
      // From here on IOScript accepts this id and serves the "aggregate" entry as its IO script.
      aggId_ = id;
    }
    // A JSON object sorts its keys, so the order in which the description is iterated is logged
    // separately.
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& [k, v] : description) keys.push_back(k);
    SimWorld::Get().Log("audio.create_aggregate",
                        {{"description", PlistToJson(platform::PlistValue(description))},
                         {"keys", keys},
                         {"status", status},
                         {"device", status == platform::kNoErr ? id : 0}});
    return status;
  }

  OSStatus DestroyAggregateDevice(AudioObjectID device) override {
    std::lock_guard<std::mutex> lock(mu_);
    OSStatus status = kBadDevice;
    if (device != 0 && device == aggId_) {
      aggId_ = 0;
      status = platform::kNoErr;
    }
    SimWorld::Get().Log("audio.destroy_aggregate", {{"device", device}, {"status", status}});
    return status;
  }

  OSStatus CreateIOProcIDWithBlock(IOProcID* outProc, AudioObjectID device,
                                   platform::IOBlock block) override {
    const OSStatus status = CreateIOProcIDLocked(outProc, device, std::move(block));
    MaybeBlock("audio.create_ioproc");
    return status;
  }

  OSStatus CreateIOProcIDLocked(IOProcID* outProc, AudioObjectID device, platform::IOBlock block) {
    std::lock_guard<std::mutex> lock(mu_);
    const nlohmann::json* io = IOScript(device);
    // A device that is neither the current aggregate nor listed has no script and is refused. On
    // any failure the block is dropped and *outProc stays untouched.
    OSStatus status = io ? static_cast<OSStatus>(JsonNumber(*io, "io_status", 0)) : kBadDevice;
    IOProcID proc = 0;
    if (status == platform::kNoErr) {
      auto* reg = new Registration();  // never destroyed
      reg->device = device;
      // Ids count up from 1 and are not reused, so a stale id can't reach a newer registration,
      // and 0 in the log means none was made.
      reg->proc = proc = nextProc_++;
      reg->block = std::move(block);
      reg->io = *io;
      regs_[proc] = reg;
      all_.push_back(reg);
      *outProc = proc;
    }
    SimWorld::Get().Log("audio.create_ioproc",
                        {{"device", device}, {"status", status}, {"proc", proc}});
    return status;
  }

  OSStatus DeviceStart(AudioObjectID device, IOProcID proc) override {
    Registration* reg = nullptr;
    OSStatus status;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reg = Find(device, proc);
      status = reg ? static_cast<OSStatus>(JsonNumber(reg->io, "start_status", 0)) : kBadDevice;
      SimWorld::Get().Log("audio.start", {{"device", device}, {"proc", proc}, {"status", status}});
    }
    // A scripted failure leaves started false and launches no thread.
    if (status != platform::kNoErr) return status;
    {
      std::lock_guard<std::mutex> lock(reg->mu);
      // A repeated start, or one after a stop, reports success but launches nothing.
      if (reg->started || reg->stopped) return platform::kNoErr;
      reg->started = true;
    }
    if (reg->io.contains("cycles") && reg->io["cycles"].is_array()) {
      // No lock is needed: started lets one caller through, and the thread that reads the cycles
      // does not exist yet.
      for (const auto& c : reg->io["cycles"]) reg->cycles.push_back(std::make_unique<SimCycle>(c));
    }
    // The thread can be detached because its Registration is never freed. If DeviceStop got in
    // just before, the thread sees stopped and leaves without delivering.
    std::thread(RunCycles, reg).detach();
    MaybeBlock("audio.start");
    return platform::kNoErr;
  }

  // mu_ is released before the wait. A block that is running may itself be calling into this
  // object, and would never finish if the lock were held here.
  OSStatus DeviceStop(AudioObjectID device, IOProcID proc) override {
    Registration* reg;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reg = Find(device, proc);
      SimWorld::Get().Log(
          "audio.stop",
          {{"device", device}, {"proc", proc}, {"status", reg ? platform::kNoErr : kBadDevice}});
    }
    if (reg == nullptr) return kBadDevice;
    std::unique_lock<std::mutex> lock(reg->mu);
    reg->stopped = true;
    // The wait gives up reg->mu while it sleeps, which RunCycles needs in order to clear inCycle.
    reg->cv.wait(lock, [reg] { return !reg->inCycle; });
    return platform::kNoErr;
  }

  // Unlike DeviceStop, this does not wait for a cycle in progress. A caller that needs the block
  // to be idle calls DeviceStop first, since the proc can't be found afterwards.
  OSStatus DestroyIOProcID(AudioObjectID device, IOProcID proc) override {
    std::lock_guard<std::mutex> lock(mu_);
    Registration* reg = Find(device, proc);
    OSStatus status = kBadDevice;
    if (reg) {
      status = platform::kNoErr;
      std::lock_guard<std::mutex> regLock(reg->mu);
      reg->stopped = true;  // a destroyed registration never runs again
      regs_.erase(proc);    // the Registration itself stays allocated (in all_)
    }
    SimWorld::Get().Log("audio.destroy_ioproc",
                        {{"device", device}, {"proc", proc}, {"status", status}});
    return status;
  }

 private:
  // A missing key and one of the wrong type both give a shared empty object, so callers can read
  // defaults from the result without checking. List does the same for arrays.
  static const nlohmann::json& Obj(const nlohmann::json& j, const char* key) {
    static const nlohmann::json* none = new nlohmann::json(nlohmann::json::object());
    if (j.is_object() && j.contains(key) && j[key].is_object()) return j[key];
    return *none;
  }

  static const nlohmann::json& List(const nlohmann::json& j, const char* key) {
    static const nlohmann::json* none = new nlohmann::json(nlohmann::json::array());
    if (j.is_object() && j.contains(key) && j[key].is_array()) return j[key];
    return *none;
  }

  // With duplicate ids the first entry in the list wins.
  const nlohmann::json* FindById(const char* list, AudioObjectID id) const {
    for (const auto& entry : List(audio_, list)) {
      if (entry.is_object() && static_cast<AudioObjectID>(JsonNumber(entry, "id", -1)) == id) {
        return &entry;
      }
    }
    return nullptr;
  }

  // Only object and selector are compared, so one entry covers each scope and element of the
  // property; the first match wins.
  const nlohmann::json* Override(AudioObjectID object, const PropertyAddress& address) const {
    for (const auto& entry : List(audio_, "props")) {
      if (static_cast<AudioObjectID>(JsonNumber(entry, "object", -1)) == object &&
          JsonString(entry, "selector", "") == platform::FourCCText(address.selector)) {
        return &entry;
      }
    }
    return nullptr;
  }

  const nlohmann::json* IOScript(AudioObjectID device) const {
    // The aggregate comes first, so it hides a listed device with the same id. Zero is excluded
    // because aggId_ is 0 while none exists.
    if (device != 0 && device == aggId_) return &Obj(audio_, "aggregate");
    return FindById("devices", device);
  }

  Registration* Find(AudioObjectID device, IOProcID proc) {
    auto it = regs_.find(proc);
    // The proc has to belong to the device named in the call; a mismatch is treated like an
    // unknown proc. Callers hold mu_, which guards regs_.
    if (it == regs_.end() || it->second->device != device) return nullptr;
    return it->second;
  }

  bool ProcessVisible(const nlohmann::json& p) const {
    if (attempt_ < static_cast<long>(JsonNumber(p, "from_attempt", 0))) return false;
    // Both conditions must hold. The very low default lets an entry without "from_time" pass at
    // any time.
    return SimWorld::Get().Now() >= JsonNumber(p, "from_time", -1e300);
  }

  // The order of the tests decides which entry answers when ids coincide: system object, tap,
  // default output, devices, processes. Callers hold mu_, since the ids and the attempt number are
  // read here.
  Value Resolve(AudioObjectID object, const PropertyAddress& address) const {
    using namespace platform;
    const uint32_t sel = address.selector;
    if (object == kAudioObjectSystemObject) {
      if (sel == kSelDevices || sel == kSelProcesses) {
        std::vector<uint32_t> ids;
        for (const auto& entry : List(audio_, sel == kSelDevices ? "devices" : "processes")) {
          if (sel == kSelProcesses && !ProcessVisible(entry)) continue;
          ids.push_back(static_cast<uint32_t>(JsonNumber(entry, "id", 0)));
        }
        Value v;
        v.bytes.resize(ids.size() * 4);
        if (!ids.empty()) std::memcpy(v.bytes.data(), ids.data(), v.bytes.size());
        return v;
      }
      if (sel == kSelDefaultOutput) {
        // A missing key becomes a null value and fails the read, while an empty object still
        // answers with id 90. The result is a temporary whose life the reference extends.
        const auto& out =
            audio_.contains("default_output") ? Obj(audio_, "default_output") : nlohmann::json();
        if (!out.is_object()) return Failed();
        return Plain(static_cast<AudioObjectID>(JsonNumber(out, "id", 90)));
      }
      return Failed();
    }
    // After DestroyProcessTap tapId_ is 0, so the old id falls through to the later branches.
    if (object == tapId_ && tapId_ != 0 && sel == kSelTapFormat) {
      const auto& tap = Obj(audio_, "tap");
      if (!tap.contains("format") || !tap["format"].is_object()) return Failed();
      const auto& f = tap["format"];
      AudioStreamBasicDescription asbd{};
      double rate = 0;
      // An absent rate leaves 0 in the format and does not fail the read.
      if (JsonRate(f, "rate", &rate)) asbd.mSampleRate = rate;
      asbd.mFormatID = FourCC("lpcm");
      asbd.mFormatFlags = static_cast<uint32_t>(JsonNumber(f, "flags", 0));
      asbd.mChannelsPerFrame = static_cast<uint32_t>(JsonNumber(f, "channels", 2));
      asbd.mBitsPerChannel = 32;
      return Plain(asbd);
    }
    const auto& out = Obj(audio_, "default_output");
    // Only the UID is answered from here. Other selectors go on to "devices", so an output that is
    // also listed there gets its name and rate from that entry.
    if (audio_.contains("default_output") &&
        object == static_cast<AudioObjectID>(JsonNumber(out, "id", 90)) && sel == kSelDeviceUID) {
      return StringOf(out, "uid");
    }
    if (const nlohmann::json* dev = FindById("devices", object)) {
      if (sel == kSelName) return StringOf(*dev, "name");
      if (sel == kSelDeviceUID) return StringOf(*dev, "uid");
      if (sel == kSelNominalRate) {
        double rate;
        if (!JsonRate(*dev, "rate", &rate)) return Failed();
        return Plain(rate);
      }
      if (sel == kSelStreamConfig && address.scope == kScopeInput) {
        const auto& streams = List(*dev, "streams");
        const auto& bytes = List(*dev, "stream_bytes");
        const uint32_t n = static_cast<uint32_t>(streams.size());
        Value v;
        // Lays out an AudioBufferList by hand in raw bytes: the count first, then the buffers from
        // the offset of mBuffers. Streams [2, 2] with stream_bytes [4096] give two 2-channel
        // buffers of 4096 and 0 bytes.
        v.bytes.assign(AudioBufferListSize(n), 0);
        std::memcpy(v.bytes.data(), &n, 4);
        for (uint32_t b = 0; b < n; ++b) {
          AudioBuffer buffer{};
          buffer.mNumberChannels = streams[b].get<uint32_t>();
          buffer.mDataByteSize = b < bytes.size() ? bytes[b].get<uint32_t>() : 0;
          std::memcpy(v.bytes.data() + offsetof(AudioBufferList, mBuffers) + b * sizeof buffer,
                      &buffer, sizeof buffer);
        }
        // Without streams the value is cut to the header before mBuffers.
        if (n == 0) v.bytes.resize(offsetof(AudioBufferList, mBuffers));
        return v;
      }
      // A known object with an unknown selector fails differently from an unknown object, which
      // gets kBadObject at the end.
      return Failed();
    }
    if (const nlohmann::json* p = FindById("processes", object)) {
      if (sel == kSelProcessPID) {
        if (!p->contains("pid") || !(*p)["pid"].is_number()) return Failed();
        return Plain(static_cast<int32_t>((*p)["pid"].get<int64_t>()));
      }
      if (sel == kSelBundleID) return StringOf(*p, "bundle");
      return Failed();
    }
    return Failed(kBadObject);
  }

  void LogProp(const char* call, AudioObjectID object, const PropertyAddress& address,
               OSStatus status, uint32_t size) {
    if (!logReads_) return;
    SimWorld::Get().Log(call, {{"object", object},
                               {"selector", platform::FourCCText(address.selector)},
                               {"scope", platform::FourCCText(address.scope)},
                               {"element", address.element},
                               {"status", status},
                               {"size", size}});
  }

  // Blocks the calling thread for ever, for real, when the scenario names
  // `call` as "block_call" (after the call has done its work and been logged,
  // without any lock held).
  void MaybeBlock(const char* call) {
    if (JsonString(audio_, "block_call", "") != call) return;
    SimWorld::Get().Log("audio.blocked", {{"call", call}});
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  // Not changed after construction, so MaybeBlock can read it without mu_.
  nlohmann::json audio_;
  bool logReads_ = true;
  // Guards the ids, counters and registration tables below. Calls are logged while it is held,
  // which keeps the log in step with the state changes.
  std::mutex mu_;
  long nextAttempt_ = 0;
  // Number of the latest process list size query, compared with "from_attempt" in ProcessVisible.
  long attempt_ = 0;
  AudioObjectID tapId_ = 0;
  AudioObjectID aggId_ = 0;
  IOProcID nextProc_ = 1;
  std::map<IOProcID, Registration*> regs_;  // live registrations
  std::vector<Registration*> all_;          // every registration ever made
};

}  // namespace
}  // namespace zv::sim

namespace zv::platform {

// The first call builds the object and with it reads the scenario, so the scenario has to be in
// place by then. Initialising a function-local static is thread-safe in C++.
AudioHardware& GetAudioHardware() {
  static AudioHardware* hardware = new sim::SimAudioHardware();  // never destroyed
  return *hardware;
}

}  // namespace zv::platform
