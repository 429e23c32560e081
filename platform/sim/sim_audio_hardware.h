// The scripted audio hardware of the sim backend (GetAudioHardware() for
// the sim tools): devices, audio processes, a process tap, an aggregate
// device and the IO cycles a started device delivers, all read from the
// scenario's "audio" section. Every call is logged with its arguments.
//
// Scenario section "audio" (every key optional):
//   "devices": [Device...]      listed by "dev#" on the system object, in order
//   "processes": [Process...]   listed by "prs#" on the system object, in order
//   "default_output": {"id": 90, "uid": "speakers"}
//                               "sOut" gives "id"; "uid " on that object gives
//                               "uid" (null: a null string reference; absent:
//                               the read fails). No "default_output": the
//                               "sOut" read fails.
//   "tap": {"create_status": 0, "id": 400, "format": Format}
//                               a process tap made by CreateProcessTap; "tfmt"
//                               on it gives Format (absent: the read fails)
//   "aggregate": {"create_status": 0, "id": 500, ...IO}
//   "block_call": "audio.create_aggregate"
//                               the named call (audio.create_tap,
//                               audio.create_aggregate, audio.create_ioproc or
//                               audio.start) does its work, logs it, logs
//                               "audio.blocked" and then blocks its thread for
//                               ever, for real: tests signal the tool there
//   "log_reads": true           false leaves audio.size and audio.read out of
//                               the call log (hour-long lookups stay quick)
//   "props": [{"object": 10, "selector": "slay", "size_status": 0,
//              "data_status": 0, "size": 12}...]
//                               overrides for property reads: a non-zero
//                               status fails that read; "size" replaces the
//                               byte size the size query reports (the data
//                               read still writes at most the real value)
//
// Device: {"id": 10, "name": "Mic", "uid": "mic-1", "rate": 48000,
//          "streams": [2, 2], "stream_bytes": [0, 0], ...IO}
//   "name"/"uid": a string; null gives a null string reference; absent makes
//   the read fail. "rate": a number, or "nan", "inf", "-inf"; absent or null
//   makes the "nsrt" read fail. "streams": the channel count of each input
//   buffer of the "slay" (scope "inpt") configuration; "stream_bytes" their
//   mDataByteSize (default 0); mData is always null there.
//
// IO (on a device or the aggregate):
//   "io_status": status of CreateIOProcIDWithBlock (default 0)
//   "start_status": status of DeviceStart (default 0)
//   "cycles": [Cycle...]  what a started device delivers, in order
//   "repeat": n           deliver the list n times (default 1; -1: until
//                         DeviceStop or the end of the process)
//   "interval_us": n      real microseconds between cycles (default 0)
// Cycle: {"buffers": [Buffer...]} (an empty list gives mNumberBuffers 0)
// Buffer: {"channels": 2, "bytes": 4096, "null": false, "start": s,
//          "values": [..]}
//   mNumberChannels, mDataByteSize, mData (null when "null" is true). The
//   samples: element i is values[i % size] when "values" is given, else
//   start + i, with start defaulting to 100000 * (buffer index). A trailing
//   part of a sample (bytes not a multiple of 4) is 0xEE bytes.
//
// Format: {"rate": 48000, "flags": 0, "channels": 2, "format_id": "lpcm"}
//   rate as for devices; "flags" is mFormatFlags (0x20: non-interleaved).
//
// Process: {"id": 100, "pid": 731, "bundle": "com.example.player",
//           "from_attempt": 0, "from_time": 0}
//   "pid" a number (absent or null: the "ppid" read fails); "bundle" as
//   "name". The object is listed by "prs#" from list read "from_attempt" on
//   (list reads counted from 0 by the "prs#" size queries) and from virtual
//   time "from_time" on.
//
// Call log entries (SimWorld::Log), in call order:
//   audio.size  {object, selector, scope, element, status, size}
//   audio.read  {object, selector, scope, element, status, size}
//   audio.create_tap {processes, uuid, private, mute: "muted"|"unmuted",
//                     status, tap}
//   audio.destroy_tap {tap, status}
//   audio.create_aggregate {description (as a JSON object), keys (the
//                     description's keys in order), status, device}
//   audio.destroy_aggregate {device, status}
//   audio.create_ioproc {device, status, proc}
//   audio.start {device, proc, status}
//   audio.stop {device, proc, status}
//   audio.destroy_ioproc {device, proc, status}
//   audio.cycles_done {device, proc, cycles}   a finite cycle list has run out
//   audio.blocked {call}                       see "block_call"
//
// Threads: every method may be called from any thread; calls are
// serialised by one lock. A started registration gets its own IO thread (a
// real thread, so exit racing the cycles is real), which calls the block
// without any lock held. DeviceStop returns once no cycle runs and none will
// start. The hardware object, the registrations, their blocks and the
// cycles' buffers are never destroyed.
#ifndef ZV_PLATFORM_SIM_SIM_AUDIO_HARDWARE_H_
#define ZV_PLATFORM_SIM_SIM_AUDIO_HARDWARE_H_

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/audio_hardware.h"

namespace zv::sim {

// Status codes the sim returns where the scenario names none.
constexpr platform::OSStatus kBadObject = 560947818;         // '!obj'
constexpr platform::OSStatus kBadDevice = 560227702;         // '!dev'
constexpr platform::OSStatus kUnknownProperty = 2003332927;  // 'who?'

// The sample-rate value of a scenario entry: a number, or "nan", "inf",
// "-inf"; none when absent, null or anything else.
bool JsonRate(const nlohmann::json& j, const char* key, double* out);

// One IO cycle's input buffer list and samples, built from a Cycle entry.
// Its storage lives as long as the object.
class SimCycle {
 public:
  explicit SimCycle(const nlohmann::json& cycle);
  const platform::AudioBufferList* list() const {
    return reinterpret_cast<const platform::AudioBufferList*>(list_.data());
  }

 private:
  std::vector<uint64_t> list_;
  std::vector<std::vector<uint32_t>> data_;
};

}  // namespace zv::sim

#endif  // ZV_PLATFORM_SIM_SIM_AUDIO_HARDWARE_H_
