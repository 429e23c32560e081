#include "platform/linux/audio/audio_adapter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace zv::platform {
namespace {

constexpr uint32_t kFormatLinearPCM = FourCC("lpcm");
constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kFallbackRate = 48000;

void PutID(std::vector<uint8_t>* out, AudioObjectID id) {
  const auto* b = reinterpret_cast<const uint8_t*>(&id);
  out->insert(out->end(), b, b + sizeof(id));
}
template <typename T>
void PutValue(std::vector<uint8_t>* out, const T& v) {
  const auto* b = reinterpret_cast<const uint8_t*>(&v);
  out->assign(b, b + sizeof(v));
}
void PutText(std::vector<uint8_t>* out, const std::string& text) {
  out->assign(text.begin(), text.end());
}

CaptureFn CallBlock(std::shared_ptr<IOBlock> block) {
  return [block](const float* data, size_t frames, uint32_t channels) {
    if (data == nullptr || frames == 0) return;  // holes are skipped, never invented
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = channels;
    list.mBuffers[0].mDataByteSize = static_cast<uint32_t>(frames * channels * sizeof(float));
    list.mBuffers[0].mData = const_cast<float*>(data);
    (*block)(nullptr, &list, nullptr, nullptr, nullptr);
  };
}

}  // namespace

AudioAdapter::AudioAdapter(AudioBackend* backend, std::function<void()> arm)
    : backend_(backend), arm_(std::move(arm)) {}

AudioObjectID AudioAdapter::IdFor(const std::string& key) {
  auto it = ids_.find(key);
  if (it != ids_.end()) return it->second;
  const AudioObjectID id = NewObject();
  ids_[key] = id;
  keys_[id] = key;
  return id;
}

std::string AudioAdapter::KeyOf(AudioObjectID id) const {
  auto it = keys_.find(id);
  return it == keys_.end() ? std::string() : it->second;
}

std::optional<AudioOutput> AudioAdapter::FindOutput(const std::string& uid, OSStatus* status) {
  std::vector<AudioOutput> outputs;
  *status = HwStatusOf(backend_->Outputs(&outputs));
  if (*status != kNoErr) return std::nullopt;
  for (AudioOutput& o : outputs) {
    if (o.uid == uid) return o;
  }
  *status = kHwBadObject;
  return std::nullopt;
}

OSStatus AudioAdapter::GetPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                           uint32_t* outSize) {
  std::vector<uint8_t> value;
  const OSStatus status = Read(object, address, &value);
  if (status == kNoErr) *outSize = static_cast<uint32_t>(value.size());
  return status;
}

OSStatus AudioAdapter::GetPropertyData(AudioObjectID object, const PropertyAddress& address,
                                       uint32_t* ioSize, void* data) {
  std::vector<uint8_t> value;
  const bool isString = address.selector == kSelName || address.selector == kSelDeviceUID ||
                        address.selector == kSelBundleID;
  if (isString && *ioSize < sizeof(StringRef)) return kHwBadPropertySize;
  const OSStatus status = Read(object, address, &value);
  if (status != kNoErr) return status;
  if (isString) {
    StringRef ref = new std::string(value.begin(), value.end());
    std::memcpy(data, &ref, sizeof(ref));
    *ioSize = sizeof(ref);
    return kNoErr;
  }
  const uint32_t n = std::min<uint32_t>(*ioSize, static_cast<uint32_t>(value.size()));
  if (n > 0) std::memcpy(data, value.data(), n);
  *ioSize = n;
  return kNoErr;
}

OSStatus AudioAdapter::Read(AudioObjectID object, const PropertyAddress& a,
                            std::vector<uint8_t>* out) {
  if (object == kAudioObjectSystemObject && a.selector == kSelDefaultOutput) {
    // Asked without the lock (the backend serialises its own calls): a
    // server slow to answer must not hold up the exit-time undo (UndoAll).
    AudioOutput o;
    if (Status s = backend_->DefaultOutput(&o); !s.ok()) return HwStatusOf(s);
    std::lock_guard lock(mu_);
    PutValue(out, IdFor("o:" + o.uid));
    return kNoErr;
  }
  std::lock_guard lock(mu_);
  if (object == kAudioObjectSystemObject) {
    switch (a.selector) {
      case kSelDevices: {
        std::vector<AudioDevice> devices;
        if (Status s = backend_->Devices(&devices); !s.ok()) return HwStatusOf(s);
        out->clear();
        for (const AudioDevice& d : devices) {
          PutID(out, IdFor("s:" + d.uid));
          devices_[d.uid] = d;
        }
        return kNoErr;
      }
      case kSelProcesses:
        return ReadProcesses(out);
      default:
        return kHwUnknownProperty;
    }
  }
  const std::string key = KeyOf(object);
  const char kind = key.size() > 2 ? key[0] : 0;
  const std::string uid = key.size() > 2 ? key.substr(2) : "";
  if (kind == 's') {
    auto it = devices_.find(uid);
    if (it == devices_.end()) {
      std::vector<AudioDevice> devices;
      if (Status s = backend_->Devices(&devices); !s.ok()) return HwStatusOf(s);
      for (const AudioDevice& d : devices) {
        if (d.uid == uid) it = devices_.insert_or_assign(uid, d).first;
      }
      if (it == devices_.end()) return kHwBadObject;
    }
    const AudioDevice& d = it->second;
    switch (a.selector) {
      case kSelName:
        PutText(out, d.name);
        return kNoErr;
      case kSelDeviceUID:
        PutText(out, d.uid);
        return kNoErr;
      case kSelNominalRate:
        PutValue(out, static_cast<double>(d.rate));
        return kNoErr;
      case kSelStreamConfig: {
        if (a.scope != kScopeInput) return kHwUnknownProperty;
        out->assign(AudioBufferListSize(1), 0);
        AudioBufferList list{};
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = d.channels;
        std::memcpy(out->data(), &list, AudioBufferListSize(1));
        return kNoErr;
      }
      default:
        return kHwUnknownProperty;
    }
  }
  if (kind == 'o') {
    OSStatus status = kNoErr;
    auto o = FindOutput(uid, &status);
    if (!o) return status;
    switch (a.selector) {
      case kSelName:
        PutText(out, o->name);
        return kNoErr;
      case kSelDeviceUID:
        PutText(out, o->uid);
        return kNoErr;
      case kSelNominalRate:
        PutValue(out, static_cast<double>(o->rate));
        return kNoErr;
      default:
        return kHwUnknownProperty;
    }
  }
  if (kind == 'p') {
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
  if (auto tap = taps_.find(object); tap != taps_.end()) {
    if (a.selector != kSelTapFormat) return kHwUnknownProperty;
    if (tap->second.handle->rate() == 0) return kHwUnknownProperty;  // no format known
    AudioStreamBasicDescription f{};
    f.mSampleRate = tap->second.handle->rate();
    f.mFormatID = kFormatLinearPCM;
    f.mFormatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
    f.mBytesPerPacket = 8;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 8;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 32;
    PutValue(out, f);
    return kNoErr;
  }
  return kHwBadObject;
}

OSStatus AudioAdapter::ReadProcesses(std::vector<uint8_t>* out) {
  std::vector<AudioProcess> list;
  if (Status s = backend_->Processes(&list); !s.ok()) return HwStatusOf(s);
  // One entry per process (its streams' names together), in list order.
  std::vector<AudioProcess> merged;
  for (const AudioProcess& p : list) {
    auto it = std::find_if(merged.begin(), merged.end(),
                           [&](const AudioProcess& m) { return m.key == p.key; });
    if (it == merged.end()) {
      merged.push_back(p);
      continue;
    }
    for (const std::string& name : p.names) {
      if (std::find(it->names.begin(), it->names.end(), name) == it->names.end()) {
        it->names.push_back(name);
      }
    }
  }
  // One object per name of each process, all standing for the same process.
  out->clear();
  for (const AudioProcess& p : merged) {
    if (p.names.empty()) {
      const AudioObjectID id = IdFor("p:" + p.key);
      processes_[id] = ProcessObject{p.key, p.pid, std::nullopt};
      PutID(out, id);
    }
    for (const std::string& name : p.names) {
      const AudioObjectID id = IdFor("p:" + p.key + '\n' + name);
      processes_[id] = ProcessObject{p.key, p.pid, name};
      PutID(out, id);
    }
  }
  return kNoErr;
}

OSStatus AudioAdapter::CreateProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  std::lock_guard lock(mu_);
  Tap tap;
  tap.description = description;
  for (AudioObjectID id : description.processes) {
    auto it = processes_.find(id);
    if (it == processes_.end()) return kHwBadObject;
    if (it->second.pid) {
      tap.targets.pids.insert(*it->second.pid);
    } else {
      tap.targets.keys.insert(it->second.key);
    }
  }
  if (description.processes.empty()) return kHwIllegalOperation;
  const bool muted = description.muteBehavior == TapMuteBehavior::kMuted;
  if (muted && !armed_) {
    armed_ = true;
    if (arm_) arm_();
  }
  if (Status s = backend_->OpenProcessTap(tap.targets, muted, &tap.handle); !s.ok())
    return HwStatusOf(s);
  const AudioObjectID id = NewObject();
  taps_[id] = std::move(tap);
  *outTap = id;
  return kNoErr;
}

OSStatus AudioAdapter::DestroyProcessTap(AudioObjectID tap) {
  std::lock_guard lock(mu_);
  auto it = taps_.find(tap);
  if (it == taps_.end()) return kHwBadObject;
  it->second.handle->Undo();
  taps_.erase(it);
  return kNoErr;
}

OSStatus AudioAdapter::CreateAggregateDevice(const PlistDict& description,
                                             AudioObjectID* outDevice) {
  std::lock_guard lock(mu_);
  Aggregate agg;
  if (const PlistValue* main = PlistFind(description, kAggMainSubDevice)) {
    if (main->AsString()) agg.mainOutput = *main->AsString();
  }
  if (const PlistValue* taps = PlistFind(description, kAggTapList); taps && taps->AsArray()) {
    for (const PlistValue& entry : *taps->AsArray()) {
      const PlistDict* d = entry.AsDict();
      const PlistValue* uid = d ? PlistFind(*d, kSubTapUID) : nullptr;
      if (uid == nullptr || uid->AsString() == nullptr) return kHwIllegalOperation;
      AudioObjectID found = kAudioObjectUnknown;
      for (auto& [id, tap] : taps_) {
        if (tap.description.uuid == *uid->AsString()) found = id;
      }
      if (found == kAudioObjectUnknown) return kHwBadObject;
      agg.taps.push_back(found);
    }
  }
  if (agg.mainOutput.empty() || agg.taps.empty()) return kHwIllegalOperation;
  OSStatus status = kNoErr;
  if (!FindOutput(agg.mainOutput, &status)) return status;
  const AudioObjectID id = NewObject();
  aggregates_[id] = std::move(agg);
  *outDevice = id;
  return kNoErr;
}

OSStatus AudioAdapter::DestroyAggregateDevice(AudioObjectID device) {
  std::lock_guard lock(mu_);
  if (aggregates_.erase(device) == 0) return kHwBadObject;
  return kNoErr;
}

OSStatus AudioAdapter::CreateIOProcIDWithBlock(IOProcID* outProc, AudioObjectID device,
                                               IOBlock block) {
  std::lock_guard lock(mu_);
  const std::string key = KeyOf(device);
  if (aggregates_.count(device) == 0 && (key.size() < 2 || key[0] != 's')) return kHwBadObject;
  Proc proc;
  proc.device = device;
  proc.block = std::make_shared<IOBlock>(std::move(block));
  const IOProcID id = ++nextProc_;
  procs_[id] = std::move(proc);
  *outProc = id;
  return kNoErr;
}

OSStatus AudioAdapter::DeviceStart(AudioObjectID device, IOProcID procID) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(procID);
  if (it == procs_.end() || it->second.device != device) return kHwBadObject;
  Proc& proc = it->second;
  if (proc.capture) return kNoErr;  // already running
  if (auto agg = aggregates_.find(device); agg != aggregates_.end()) {
    auto tap = taps_.find(agg->second.taps.front());
    if (tap == taps_.end()) return kHwBadObject;
    return HwStatusOf(
        tap->second.handle->Start(agg->second.mainOutput, CallBlock(proc.block), &proc.capture));
  }
  const std::string uid = KeyOf(device).substr(2);
  std::vector<AudioDevice> devices;
  if (Status s = backend_->Devices(&devices); !s.ok()) return HwStatusOf(s);
  for (const AudioDevice& d : devices) {
    if (d.uid == uid) {
      return HwStatusOf(backend_->StartDeviceCapture(d, CallBlock(proc.block), &proc.capture));
    }
  }
  return kHwBadObject;
}

OSStatus AudioAdapter::DeviceStop(AudioObjectID device, IOProcID procID) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(procID);
  if (it == procs_.end() || it->second.device != device) return kHwBadObject;
  it->second.capture.reset();
  return kNoErr;
}

OSStatus AudioAdapter::DestroyIOProcID(AudioObjectID device, IOProcID procID) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(procID);
  if (it == procs_.end() || it->second.device != device) return kHwBadObject;
  // The block itself stays alive: what it captured belongs to the caller
  // until the process ends.
  it->second.capture.reset();
  retired_.push_back(std::move(it->second.block));
  procs_.erase(it);
  return kNoErr;
}

void AudioAdapter::UndoAll() {
  // Polled rather than a timed lock: a call in progress (a tap being made)
  // finishes first, and a stuck one does not hold up the exit for long.
  std::unique_lock lock(mu_, std::defer_lock);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() > limit) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& [id, proc] : procs_) proc.capture.reset();
  for (auto& [id, tap] : taps_) tap.handle->Undo();
}

}  // namespace zv::platform
