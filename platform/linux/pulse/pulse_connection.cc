/*
 * Turns PulseAudio's asynchronous client API into blocking calls over one context that runs on a
 * threaded mainloop. A request first gets a connected context from Ready, hands the library a
 * callback and a result struct on its own stack, then sleeps in Await until the operation has left
 * its running state. The callbacks run on the loop thread, fill that struct and call Signal to
 * wake the sleeper. Callers must hold the mainloop lock and must not be on the loop thread, since
 * the waits release that lock to let the callbacks run. Results are copied into plain structs, so
 * they outlive the library's own data.
 */
#include "platform/linux/pulse/pulse_connection.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/linux/audio/audio_backend.h"
#include "platform/linux/pulse/pulse_error.h"

namespace zv::platform {
namespace {

// Limits one wait, not a whole Ready call: waiting out another thread's attempt and then making
// its own can take about 5 + 5 = 10 seconds.
constexpr double kConnectSeconds = 5.0;
// Applies to each awaited operation, so Playbacks, which makes two, can block for about 20
// seconds.
constexpr double kRequestSeconds = 10.0;

std::map<std::string, std::string> PropsOf(const pa_proplist* p) {
  std::map<std::string, std::string> out;
  if (p == nullptr) return out;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(p, &state)) {
    // pa_proplist_gets gives null for a value that is not valid text; such a key is left out.
    if (const char* v = pa_proplist_gets(p, key)) out[key] = v;
  }
  return out;
}

// Building a std::string from a null pointer is undefined, so an unset field becomes an empty
// string.
std::string Str(const char* s) { return s ? s : ""; }

// Collects list entries of type Info into a vector of Out via `convert`.
template <typename Info, typename Out>
struct ListState {
  PulseConnection* conn;
  Out (*convert)(const Info*);
  std::vector<Out> items;
};

// Runs once per entry with eol 0, then once with a non-zero eol and no entry. The entry is
// converted at once because the library's info struct is valid only during the callback.
template <typename Info, typename Out>
void ListCallback(pa_context*, const Info* info, int eol, void* userdata) {
  auto* st = static_cast<ListState<Info, Out>*>(userdata);
  if (eol == 0 && info != nullptr) st->items.push_back(st->convert(info));
  if (eol != 0) st->conn->Signal();
}

PulseSource ToSource(const pa_source_info* i) {
  PulseSource s;
  s.index = i->index;
  s.name = Str(i->name);
  s.description = Str(i->description);
  s.spec = i->sample_spec;
  s.map = i->channel_map;
  return s;
}

PulseSink ToSink(const pa_sink_info* i) {
  PulseSink s;
  s.index = i->index;
  s.name = Str(i->name);
  s.description = Str(i->description);
  s.monitorSource = Str(i->monitor_source_name);
  s.spec = i->sample_spec;
  s.ownerModule = i->owner_module;
  return s;
}

PulsePlayback ToPlayback(const pa_sink_input_info* i) {
  PulsePlayback p;
  p.index = i->index;
  p.client = i->client;
  p.sink = i->sink;
  // Only the stream's own properties at this point; Playbacks merges in the client's and fills
  // clientProps.
  p.props = PropsOf(i->proplist);
  return p;
}

struct ClientProps {
  uint32_t index;
  std::map<std::string, std::string> props;
};

ClientProps ToClient(const pa_client_info* i) { return {i->index, PropsOf(i->proplist)}; }

PulseModule ToModule(const pa_module_info* i) { return {i->index, Str(i->name), Str(i->argument)}; }

// Wakes Await on a change of state as well as on a result: an operation cancelled because the
// connection broke ends without its result callback.
void OnOperationState(pa_operation*, void* self) { static_cast<PulseConnection*>(self)->Signal(); }

void OnSuccess(pa_context*, int success, void* userdata) {
  auto* st = static_cast<std::pair<PulseConnection*, int>*>(userdata);
  st->second = success;
  st->first->Signal();
}

void OnIndex(pa_context*, uint32_t index, void* userdata) {
  auto* st = static_cast<std::pair<PulseConnection*, uint32_t>*>(userdata);
  st->second = index;
  st->first->Signal();
}

void OnServerInfo(pa_context*, const pa_server_info* i, void* userdata) {
  auto* st = static_cast<std::pair<PulseConnection*, std::optional<std::string>>*>(userdata);
  // A missing or empty name leaves the optional unset, so callers need not test for an empty sink
  // name.
  if (i != nullptr && i->default_sink_name != nullptr && i->default_sink_name[0] != '\0') {
    st->second = std::string(i->default_sink_name);
  }
  st->first->Signal();
}

// Lives on WaitFor's stack, so its event must be freed before WaitFor returns.
struct Timer {
  bool expired = false;
  PulseConnection* conn = nullptr;
};

void OnTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* t = static_cast<Timer*>(userdata);
  t->expired = true;
  t->conn->Signal();
}

}  // namespace

// Accepts a value only if the whole of it is a number that fits 32 bits: "12a" fails because
// parsing stops at the 'a', and "4294967296" fails the range check. The empty string is refused
// beforehand, as strtoll would turn it into 0 with nothing left over.
std::optional<int32_t> PulsePlayback::Pid() const {
  auto it = props.find(PA_PROP_APPLICATION_PROCESS_ID);
  if (it == props.end() || it->second.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(it->second.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::vector<std::string> PulsePlayback::Names() const {
  std::vector<std::string> names;
  AddAppNames(props, &names);  // the stream's values win in `props`
  AddAppNames(clientProps, &names);
  return names;
}

PulseConnection::PulseConnection() {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ != nullptr) {
    pa_threaded_mainloop_set_name(loop_, "zv-audio-io");
    pa_threaded_mainloop_start(loop_);
  }
}

void PulseConnection::Signal() { pa_threaded_mainloop_signal(loop_, 0); }

// Waits until `pred` holds or the time is up, and returns whether it held. The wait releases the
// mainloop lock, so other threads may change the connection's state, ctx_ included, before this
// returns.
bool PulseConnection::WaitFor(const std::function<bool()>& pred, double seconds) {
  if (pred()) return true;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  Timer timer;
  timer.conn = this;
  struct timeval tv;
  pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(seconds * 1e6));
  pa_time_event* ev = api->time_new(api, &tv, OnTimer, &timer);
  bool ok = false;
  for (;;) {
    // Tested again after each wake, since a signal may be meant for another waiter, and before the
    // timer, so a condition met just as time runs out still counts as success.
    if (pred()) {
      ok = true;
      break;
    }
    if (timer.expired) break;
    pa_threaded_mainloop_wait(loop_);
  }
  api->time_free(ev);
  return ok;
}

void PulseConnection::OnState(pa_context*, void* self) {
  static_cast<PulseConnection*>(self)->Signal();
}

void PulseConnection::OnEvent(pa_context*, pa_subscription_event_type_t t, uint32_t idx,
                              void* self) {
  auto* conn = static_cast<PulseConnection*>(self);
  if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  // Copy: a listener may add or remove listeners.
  auto listeners = conn->listeners_;
  // Runs on the loop thread, so a listener must not call the methods that wait. One removed by an
  // earlier listener in this round still gets this event, because the loop walks the copy.
  for (auto& [id, fn] : listeners) fn(t, idx);
}

void PulseConnection::Drop() {
  if (ctx_ == nullptr) return;
  // Callbacks are cleared first because disconnecting changes the context's state, which would
  // call OnState again.
  pa_context_set_state_callback(ctx_, nullptr, nullptr);
  pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
  pa_context_disconnect(ctx_);
  pa_context_unref(ctx_);
  ctx_ = nullptr;
}

// Never connects or waits; a context that is still connecting gives null too.
pa_context* PulseConnection::Current() const {
  if (ctx_ != nullptr && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return ctx_;
  return nullptr;
}

pa_context* PulseConnection::Ready(Status* status) {
  if (status) *status = Status::Ok();
  if (loop_ == nullptr) {
    if (status) *status = PulseStatus(PA_ERR_INTERNAL);
    return nullptr;
  }
  if (Current() != nullptr) return ctx_;
  if (ctx_ != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
    // Another thread is connecting right now: wait for its outcome.
    WaitFor(
        [this] {
          return !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) ||
                 pa_context_get_state(ctx_) == PA_CONTEXT_READY;
        },
        kConnectSeconds);
    if (Current() != nullptr) return ctx_;
  }
  Drop();
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "zv-tap");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "zv-tap");
  ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "zv-tap", props);
  pa_proplist_free(props);
  if (ctx_ == nullptr) {
    if (status) *status = PulseStatus(PA_ERR_INTERNAL);
    return nullptr;
  }
  // Counts each new context, even if connecting then fails. A holder of streams compares it with
  // the value it saved to learn that they belong to an earlier context.
  ++generation_;
  pa_context_set_state_callback(ctx_, OnState, this);
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    if (status) *status = PulseStatus(pa_context_errno(ctx_));
    Drop();
    return nullptr;
  }
  // Kept because ctx_ may be replaced while the wait has the lock released; the comparison below
  // detects that.
  pa_context* c = ctx_;
  const bool ready = WaitFor(
      [c] {
        const pa_context_state_t s = pa_context_get_state(c);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      kConnectSeconds);
  if (ctx_ != c) return Current();  // another thread replaced it meanwhile
  if (!ready || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
    // `ready` here means the wait ended before its time limit, possibly with a failed context. The
    // error must be read before Drop releases the context.
    if (status) *status = ready ? PulseStatus(pa_context_errno(ctx_)) : PulseStatus(PA_ERR_TIMEOUT);
    Drop();
    return nullptr;
  }
  // Subscriptions end with their context, so each new one subscribes again; the listeners
  // themselves stay registered in listeners_.
  pa_context_set_subscribe_callback(ctx_, OnEvent, this);
  pa_operation* op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
  if (op != nullptr) pa_operation_unref(op);
  return ctx_;
}

Status PulseConnection::LastError() const {
  return ctx_ != nullptr ? PulseStatus(pa_context_errno(ctx_))
                         : PulseStatus(PA_ERR_CONNECTIONTERMINATED);
}

// Takes over the caller's reference to `op` and releases it. True means only that the operation
// completed, not that the server granted the request, so callers check their result struct as
// well.
bool PulseConnection::Await(pa_operation* op) {
  if (op == nullptr) return false;
  pa_operation_set_state_callback(op, OnOperationState, this);
  WaitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kRequestSeconds);
  const pa_operation_state_t state = pa_operation_get_state(op);
  // After a timeout the result struct on the caller's stack is about to vanish; cancelling keeps a
  // late answer from writing into it. `state` was read before this, so the call still returns
  // false.
  if (state == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return state == PA_OPERATION_DONE;
}

std::optional<std::string> PulseConnection::DefaultSinkName() {
  pa_context* c = Ready();
  if (c == nullptr) return std::nullopt;
  std::pair<PulseConnection*, std::optional<std::string>> st{this, std::nullopt};
  if (!Await(pa_context_get_server_info(c, OnServerInfo, &st))) return std::nullopt;
  return st.second;
}

std::optional<std::vector<PulseSource>> PulseConnection::Sources() {
  pa_context* c = Ready();
  if (c == nullptr) return std::nullopt;
  ListState<pa_source_info, PulseSource> st{this, ToSource, {}};
  if (!Await(pa_context_get_source_info_list(c, ListCallback<pa_source_info, PulseSource>, &st)))
    return std::nullopt;
  return std::move(st.items);
}

std::optional<std::vector<PulseSink>> PulseConnection::Sinks() {
  pa_context* c = Ready();
  if (c == nullptr) return std::nullopt;
  ListState<pa_sink_info, PulseSink> st{this, ToSink, {}};
  if (!Await(pa_context_get_sink_info_list(c, ListCallback<pa_sink_info, PulseSink>, &st)))
    return std::nullopt;
  return std::move(st.items);
}

std::optional<std::vector<PulsePlayback>> PulseConnection::Playbacks() {
  pa_context* c = Ready();
  if (c == nullptr) return std::nullopt;
  ListState<pa_client_info, ClientProps> clients{this, ToClient, {}};
  if (!Await(
          pa_context_get_client_info_list(c, ListCallback<pa_client_info, ClientProps>, &clients)))
    return std::nullopt;
  ListState<pa_sink_input_info, PulsePlayback> st{this, ToPlayback, {}};
  if (!Await(pa_context_get_sink_input_info_list(c, ListCallback<pa_sink_input_info, PulsePlayback>,
                                                 &st)))
    return std::nullopt;
  // The two lists come from separate requests, so a stream's client may be absent from the first;
  // that stream then keeps just its own properties and an empty clientProps.
  for (PulsePlayback& p : st.items) {
    for (const ClientProps& cl : clients.items) {
      if (cl.index != p.client) continue;
      for (const auto& [k, v] : cl.props) p.props.emplace(k, v);  // the stream's value wins
      p.clientProps = cl.props;
    }
  }
  return std::move(st.items);
}

std::optional<std::vector<PulseModule>> PulseConnection::Modules() {
  pa_context* c = Ready();
  if (c == nullptr) return std::nullopt;
  ListState<pa_module_info, PulseModule> st{this, ToModule, {}};
  if (!Await(pa_context_get_module_info_list(c, ListCallback<pa_module_info, PulseModule>, &st)))
    return std::nullopt;
  return std::move(st.items);
}

Status PulseConnection::LoadModule(const std::string& name, const std::string& argument,
                                   uint32_t* outIndex) {
  Status status;
  pa_context* c = Ready(&status);
  if (c == nullptr) return status;
  // Starts as the invalid index, so a load that yields no module is recognised as a failure even
  // when the operation completed.
  std::pair<PulseConnection*, uint32_t> st{this, PA_INVALID_INDEX};
  if (!Await(pa_context_load_module(c, name.c_str(), argument.c_str(), OnIndex, &st)) ||
      st.second == PA_INVALID_INDEX) {
    return LastError();
  }
  *outIndex = st.second;
  return Status::Ok();
}

Status PulseConnection::UnloadModule(uint32_t index) {
  Status status;
  pa_context* c = Ready(&status);
  if (c == nullptr) return status;
  // Starts at 0, so success needs both a completed operation and a callback that reported it.
  std::pair<PulseConnection*, int> st{this, 0};
  if (!Await(pa_context_unload_module(c, index, OnSuccess, &st)) || !st.second) return LastError();
  return Status::Ok();
}

Status PulseConnection::MovePlayback(uint32_t playback, uint32_t sink) {
  Status status;
  pa_context* c = Ready(&status);
  if (c == nullptr) return status;
  std::pair<PulseConnection*, int> st{this, 0};
  if (!Await(pa_context_move_sink_input_by_index(c, playback, sink, OnSuccess, &st)) || !st.second)
    return LastError();
  return Status::Ok();
}

// Needs the mainloop lock, since OnEvent copies the same map on the loop thread. Ids count
// upwards, so a removed listener's id is not handed to the next one.
int PulseConnection::AddListener(Listener listener) {
  const int id = nextListener_++;
  listeners_[id] = std::move(listener);
  return id;
}

void PulseConnection::RemoveListener(int id) { listeners_.erase(id); }

}  // namespace zv::platform
