#include "platform/linux/audio/audio_adapter.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zv::platform {
namespace {

// A scripted backend: lists what it is given, records what it is asked.
struct FakeState {
  Status failure;  // every query fails with this when set
  std::vector<AudioDevice> devices{{"mic", "Mic", 4, 44100}};
  std::vector<AudioOutput> outputs{{"out", "Speakers", 48000}};
  std::vector<AudioProcess> processes{{"pid:42", 42, {"org.a"}}, {"client:7", {}, {"org.b"}}};
  TapTargets tapTargets;
  bool tapMuted = false;
  uint32_t tapRate = 32000;
  std::string startedOn;
  CaptureFn fn;  // the running capture's function
  int captures = 0, undos = 0;
};

class FakeCapture : public AudioCapture {
 public:
  explicit FakeCapture(FakeState* s) : s_(s) { ++s_->captures; }
  ~FakeCapture() override {
    --s_->captures;
    s_->fn = nullptr;
  }

 private:
  FakeState* s_;
};

class FakeTap : public ProcessTap {
 public:
  explicit FakeTap(FakeState* s) : s_(s) {}
  uint32_t rate() const override { return s_->tapRate; }
  Status Start(const std::string& output, CaptureFn fn,
               std::unique_ptr<AudioCapture>* out) override {
    s_->startedOn = output;
    s_->fn = std::move(fn);
    *out = std::make_unique<FakeCapture>(s_);
    return Status::Ok();
  }
  void Undo() override { ++s_->undos; }

 private:
  FakeState* s_;
};

class FakeBackend : public AudioBackend {
 public:
  explicit FakeBackend(FakeState* s) : s_(s) {}
  Status Devices(std::vector<AudioDevice>* out) override { return Give(s_->devices, out); }
  Status DefaultOutput(AudioOutput* out) override {
    if (!s_->failure.ok()) return s_->failure;
    *out = s_->outputs.front();
    return Status::Ok();
  }
  Status Outputs(std::vector<AudioOutput>* out) override { return Give(s_->outputs, out); }
  Status Processes(std::vector<AudioProcess>* out) override { return Give(s_->processes, out); }
  Status StartDeviceCapture(const AudioDevice&, CaptureFn fn,
                            std::unique_ptr<AudioCapture>* out) override {
    s_->fn = std::move(fn);
    *out = std::make_unique<FakeCapture>(s_);
    return Status::Ok();
  }
  Status OpenProcessTap(const TapTargets& targets, bool muted,
                        std::unique_ptr<ProcessTap>* out) override {
    s_->tapTargets = targets;
    s_->tapMuted = muted;
    *out = std::make_unique<FakeTap>(s_);
    return Status::Ok();
  }

 private:
  template <typename T>
  Status Give(const std::vector<T>& list, std::vector<T>* out) {
    if (!s_->failure.ok()) return s_->failure;
    *out = list;
    return Status::Ok();
  }
  FakeState* s_;
};

std::vector<AudioObjectID> IDs(AudioHardware& hw, uint32_t selector, OSStatus* status) {
  std::vector<AudioObjectID> ids(16);
  uint32_t size = static_cast<uint32_t>(ids.size() * sizeof(AudioObjectID));
  *status = hw.GetPropertyData(kAudioObjectSystemObject, {selector}, &size, ids.data());
  ids.resize(*status == kNoErr ? size / sizeof(AudioObjectID) : 0);
  return ids;
}

std::string Text(AudioHardware& hw, AudioObjectID id, uint32_t selector) {
  StringRef ref = nullptr;
  uint32_t size = sizeof(ref);
  if (hw.GetPropertyData(id, {selector}, &size, &ref) != kNoErr) return "<none>";
  std::unique_ptr<std::string> owned(ref);
  return *owned;
}

template <typename T>
std::optional<T> Value(AudioHardware& hw, AudioObjectID id, PropertyAddress a) {
  T v{};
  uint32_t size = sizeof(v);
  if (hw.GetPropertyData(id, a, &size, &v) != kNoErr || size != sizeof(v)) return std::nullopt;
  return v;
}

TEST(AudioAdapterTest, ObjectsAreTheBackendsDevicesOutputsAndProcesses) {
  FakeState s;
  FakeBackend backend(&s);
  AudioAdapter hw(&backend, nullptr);
  OSStatus status = 0;
  const auto devices = IDs(hw, kSelDevices, &status);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(Text(hw, devices[0], kSelName), "Mic");
  EXPECT_EQ(Text(hw, devices[0], kSelDeviceUID), "mic");
  EXPECT_EQ(Value<double>(hw, devices[0], {kSelNominalRate}), 44100.0);
  std::vector<uint8_t> config(AudioBufferListSize(1));
  uint32_t size = static_cast<uint32_t>(config.size());
  ASSERT_EQ(hw.GetPropertyData(devices[0], {kSelStreamConfig, kScopeInput}, &size, config.data()),
            kNoErr);
  EXPECT_EQ(reinterpret_cast<AudioBufferList*>(config.data())->mBuffers[0].mNumberChannels, 4u);

  const auto output = Value<AudioObjectID>(hw, kAudioObjectSystemObject, {kSelDefaultOutput});
  ASSERT_TRUE(output);
  EXPECT_EQ(Text(hw, *output, kSelDeviceUID), "out");
  EXPECT_EQ(Text(hw, *output, kSelName), "Speakers");

  const auto procs = IDs(hw, kSelProcesses, &status);
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(Value<int32_t>(hw, procs[0], {kSelProcessPID}), 42);
  EXPECT_EQ(Text(hw, procs[0], kSelBundleID), "org.a");
  EXPECT_EQ(Value<int32_t>(hw, procs[1], {kSelProcessPID}), std::nullopt);  // no PID known
  EXPECT_EQ(Text(hw, procs[1], kSelBundleID), "org.b");
  // IDs are kept: the same objects read again keep theirs.
  EXPECT_EQ(IDs(hw, kSelProcesses, &status), procs);
  EXPECT_EQ(IDs(hw, kSelDevices, &status), devices);
}

TEST(AudioAdapterTest, AppNamesListEveryNameOnceStreamFirst) {
  using Props = std::map<std::string, std::string>;
  struct Case {
    Props stream, client;
    std::vector<std::string> names;
  } cases[] = {
      // paplay: its name on the stream, its binary pacat.
      {{{"application.name", "paplay"}, {"application.process.binary", "pacat"}},
       {},
       {"pacat", "paplay"}},
      // a native client through pipewire-pulse: the binary only on the client;
      // pw-play names its node and client differently.
      {{{"application.name", "pw-play"}},
       {{"application.name", "pw-cat"}, {"application.process.binary", "pw-cat"}},
       {"pw-play", "pw-cat"}},
      // an id, and a sandbox's application id on the client; empty values skipped.
      {{{"application.id", "org.VideoLAN.VLC"}, {"application.name", ""}},
       {{"application.process.binary", "vlc"},
        {"pipewire.access.portal.app_id", "org.videolan.VLC"}},
       {"org.VideoLAN.VLC", "vlc", "org.videolan.VLC"}},
      {{{"media.name", "x"}}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    AddAppNames(c.stream, &names);
    AddAppNames(c.client, &names);
    EXPECT_EQ(names, c.names);
  }
}

TEST(AudioAdapterTest, EachNameOfAProcessIsAnObjectAndATapRecordsTheProcessOnce) {
  FakeState s;
  // Two streams of one process (PID 42) with names partly in common, and a
  // stream of a client that gave no name.
  s.processes = {{"pid:42", 42, {"pacat", "paplay"}},
                 {"client:9", {}, {}},
                 {"pid:42", 42, {"paplay", "org.example.music"}}};
  FakeBackend backend(&s);
  AudioAdapter hw(&backend, nullptr);
  OSStatus status = 0;
  const auto procs = IDs(hw, kSelProcesses, &status);
  ASSERT_EQ(procs.size(), 4u);
  std::vector<std::string> names;
  for (AudioObjectID id : procs) names.push_back(Text(hw, id, kSelBundleID));
  EXPECT_EQ(names, (std::vector<std::string>{"pacat", "paplay", "org.example.music", "<none>"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Value<int32_t>(hw, procs[i], {kSelProcessPID}), 42);
  EXPECT_EQ(Value<int32_t>(hw, procs[3], {kSelProcessPID}), std::nullopt);
  EXPECT_EQ(IDs(hw, kSelProcesses, &status), procs);  // IDs are kept

  TapDescription d;
  d.processes = {procs[0], procs[2], procs[1]};  // every name matched
  d.uuid = "TAP-1";
  AudioObjectID tap = 0;
  ASSERT_EQ(hw.CreateProcessTap(d, &tap), kNoErr);
  EXPECT_EQ(s.tapTargets.pids, std::set<int32_t>{42});
  EXPECT_TRUE(s.tapTargets.keys.empty());
}

TEST(AudioAdapterTest, ServerFailuresAreReportedAndTheNextReadAsksAgain) {
  FakeState s;
  FakeBackend backend(&s);
  AudioAdapter hw(&backend, nullptr);
  s.failure = Status::Error(-10006, "connection refused");
  OSStatus status = 0;
  EXPECT_TRUE(IDs(hw, kSelDevices, &status).empty());
  EXPECT_EQ(status, -10006);
  EXPECT_EQ(Value<AudioObjectID>(hw, kAudioObjectSystemObject, {kSelDefaultOutput}), std::nullopt);
  s.failure = Status::Ok();
  EXPECT_EQ(IDs(hw, kSelDevices, &status).size(), 1u);
}

TEST(AudioAdapterTest, MutedTapCapturesThroughTheBackendAndIsUndoneAtExit) {
  FakeState s;
  FakeBackend backend(&s);
  int armed = 0;
  AudioAdapter hw(&backend, [&] { ++armed; });
  OSStatus status = 0;
  const auto procs = IDs(hw, kSelProcesses, &status);
  TapDescription d;
  d.processes = procs;
  d.uuid = "TAP-1";
  d.muteBehavior = TapMuteBehavior::kMuted;
  AudioObjectID tap = 0;
  ASSERT_EQ(hw.CreateProcessTap(d, &tap), kNoErr);
  EXPECT_EQ(armed, 1);  // before the backend changed anything
  EXPECT_TRUE(s.tapMuted);
  EXPECT_EQ(s.tapTargets.pids, std::set<int32_t>{42});
  EXPECT_EQ(s.tapTargets.keys, std::set<std::string>{"client:7"});
  const auto format = Value<AudioStreamBasicDescription>(hw, tap, {kSelTapFormat});
  ASSERT_TRUE(format);
  EXPECT_EQ(format->mSampleRate, 32000.0);
  EXPECT_EQ(format->mChannelsPerFrame, 2u);

  AudioObjectID agg = 0;
  PlistDict desc{{kAggMainSubDevice, "out"},
                 {kAggTapList, PlistArray{PlistDict{{kSubTapUID, "TAP-1"}}}}};
  ASSERT_EQ(hw.CreateAggregateDevice(desc, &agg), kNoErr);
  std::vector<float> got;
  uint32_t channels = 0;
  IOProcID proc = 0;
  ASSERT_EQ(hw.CreateIOProcIDWithBlock(
                &proc, agg,
                [&](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*) {
                  const auto* f = static_cast<const float*>(in->mBuffers[0].mData);
                  got.assign(f, f + in->mBuffers[0].mDataByteSize / 4);
                  channels = in->mBuffers[0].mNumberChannels;
                }),
            kNoErr);
  ASSERT_EQ(hw.DeviceStart(agg, proc), kNoErr);
  EXPECT_EQ(s.startedOn, "out");
  const float cycle[4] = {0.5f, -0.5f, 0.25f, -0.25f};
  s.fn(cycle, 2, 2);
  EXPECT_EQ(got, std::vector<float>(cycle, cycle + 4));
  EXPECT_EQ(channels, 2u);
  s.fn(nullptr, 0, 2);  // nothing: no cycle
  EXPECT_EQ(got.size(), 4u);

  hw.UndoAll();  // as at exit, without the tool's own teardown
  EXPECT_EQ(s.captures, 0);
  EXPECT_EQ(s.undos, 1);
}

TEST(AudioAdapterTest, RequestsTheLayerCannotAnswerAreRejected) {
  FakeState s;
  FakeBackend backend(&s);
  AudioAdapter hw(&backend, nullptr);
  AudioObjectID out = 0;
  TapDescription unknown;
  unknown.processes = {999};
  EXPECT_EQ(hw.CreateProcessTap(unknown, &out), kHwBadObject);
  EXPECT_EQ(hw.CreateProcessTap(TapDescription{}, &out), kHwIllegalOperation);
  PlistDict noTap{{kAggMainSubDevice, "out"},
                  {kAggTapList, PlistArray{PlistDict{{kSubTapUID, "NOPE"}}}}};
  EXPECT_EQ(hw.CreateAggregateDevice(noTap, &out), kHwBadObject);
  StringRef ref = nullptr;
  uint32_t small = 4;
  EXPECT_EQ(hw.GetPropertyData(kAudioObjectSystemObject, {kSelName}, &small, &ref),
            kHwBadPropertySize);
  EXPECT_EQ(hw.DestroyProcessTap(12345), kHwBadObject);
  EXPECT_EQ(s.undos, 0);
}

// A muted tap made over `backend`, as tap mode makes it.
AudioObjectID MutedTap(AudioAdapter& hw) {
  OSStatus status = 0;
  TapDescription d;
  d.processes = IDs(hw, kSelProcesses, &status);
  d.uuid = "TAP-1";
  d.muteBehavior = TapMuteBehavior::kMuted;
  AudioObjectID tap = 0;
  EXPECT_EQ(hw.CreateProcessTap(d, &tap), kNoErr);
  return tap;
}

TEST(AudioAdapterTest, ATapWithoutAKnownRateHasNoFormat) {
  FakeState s;
  s.tapRate = 0;
  FakeBackend backend(&s);
  AudioAdapter hw(&backend, nullptr);
  const AudioObjectID tap = MutedTap(hw);
  AudioStreamBasicDescription f{};
  uint32_t size = sizeof(f);
  EXPECT_EQ(hw.GetPropertyData(tap, {kSelTapFormat}, &size, &f), kHwUnknownProperty);
}

// The exit-time undo runs while the main thread still waits for the server
// to name the default output (a server slow to answer, a signal meanwhile).
TEST(AudioAdapterTest, UndoAllDoesNotWaitBehindADefaultOutputQuery) {
  struct SlowOutput : FakeBackend {
    using FakeBackend::FakeBackend;
    Status DefaultOutput(AudioOutput* out) override {
      asked.set_value();
      answer.wait();
      return FakeBackend::DefaultOutput(out);
    }
    std::promise<void> asked;
    std::shared_future<void> answer;
  };
  FakeState s;
  SlowOutput backend(&s);
  std::promise<void> release;
  backend.answer = release.get_future().share();
  AudioAdapter hw(&backend, nullptr);
  MutedTap(hw);
  std::optional<AudioObjectID> output;
  std::thread reader(
      [&] { output = Value<AudioObjectID>(hw, kAudioObjectSystemObject, {kSelDefaultOutput}); });
  backend.asked.get_future().wait();
  hw.UndoAll();  // gives up without undoing after 10 s if the query held the lock
  EXPECT_EQ(s.undos, 1);
  release.set_value();
  reader.join();
  ASSERT_TRUE(output);
  EXPECT_EQ(Text(hw, *output, kSelDeviceUID), "out");
}

}  // namespace
}  // namespace zv::platform
