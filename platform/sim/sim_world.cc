/*
 * Keeps the scenario, the log descriptor and a virtual clock that moves as events are taken from
 * an unsorted list. Schedule adds an event; Advance and RunMainLoopOnce repeatedly call PopDue,
 * which picks the earliest one due and sets the clock to its time, then run its task. Wake raises
 * a flag that RunMainLoopOnce consumes to end a slice early. One non-recursive mutex guards the
 * clock, the events and the flag, and it is released before a task runs, so tasks can call back
 * into the world.
 */
#include "platform/sim/sim_world.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "common/fdio.h"

namespace zv::sim {

namespace {

// _Exit skips exit handlers and static destructors, so nothing else runs on a half-built world.
[[noreturn]] void Die(const std::string& why) {
  zv::WriteAll(2, "sim: " + why + "\n");
  std::_Exit(70);
}

}  // namespace

SimWorld& SimWorld::Get() {
  static SimWorld* world = new SimWorld();  // never destroyed: exit handlers use it
  return *world;
}

SimWorld::SimWorld() : scenario_(nlohmann::json::object()) {
  if (const char* path = std::getenv("ZV_SIM_SCENARIO"); path != nullptr && *path != '\0') {
    std::ifstream in(path);
    if (!in) Die(std::string("can't read scenario ") + path);
    std::stringstream text;
    text << in.rdbuf();
    // Without exceptions, a parse failure comes back as a discarded value, which is tested next.
    scenario_ = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (scenario_.is_discarded() || !scenario_.is_object()) {
      Die(std::string("scenario ") + path + " is not a JSON object");
    }
  }
  if (const char* path = std::getenv("ZV_SIM_LOG"); path != nullptr && *path != '\0') {
    logFd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd_ < 0) Die(std::string("can't open log ") + path);
  }
  // Must follow the scenario load, which supplies the start time.
  now_ = JsonNumber(Section("clock"), "start", 1000.0);
}

const nlohmann::json& SimWorld::Section(std::string_view section) const {
  // Callers get a reference and may keep it, so the shared null value is never destroyed.
  static const nlohmann::json* none = new nlohmann::json();
  auto it = scenario_.find(section);
  return it == scenario_.end() ? *none : *it;
}

void SimWorld::Log(std::string_view call, const nlohmann::json& args) {
  if (logFd_ < 0) return;
  nlohmann::json line = {{"t", Now()}, {"call", call}, {"args", args}};
  // Invalid UTF-8 in an argument is replaced; the default handler would throw instead.
  zv::WriteAll(logFd_, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

double SimWorld::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool SimWorld::PopDue(double limit, bool mainThreadAllowed, Event* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto best = events_.end();
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->at > limit) continue;
    if (it->where == Where::kMainThread && !mainThreadAllowed) continue;
    // Events with equal times go by sequence number, so they fire in the order they were
    // scheduled.
    if (best == events_.end() || it->at < best->at || (it->at == best->at && it->seq < best->seq)) {
      best = it;
    }
  }
  if (best == events_.end()) return false;
  *out = std::move(*best);
  events_.erase(best);
  // An event scheduled in the past fires late without turning the clock back.
  if (out->at > now_) now_ = out->at;
  return true;
}

void SimWorld::Advance(double seconds) {
  const double limit = Now() + seconds;
  Event event;
  // From 1000, Advance(5) fires an event at 1002, leaves one at 1007 queued and ends at 1005.
  // Events that a task adds within the limit fire in this same loop. A Wake doesn't stop it; the
  // flag is left for the next slice.
  while (PopDue(limit, /*mainThreadAllowed=*/false, &event)) {
    std::thread(std::move(event.task)).join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (now_ < limit) now_ = limit;
}

void SimWorld::RunMainLoopOnce(double limit) {
  // Returns with the clock unmoved and due events still queued.
  if (TakeWake()) return;
  Event event;
  while (PopDue(limit, /*mainThreadAllowed=*/true, &event)) {
    if (event.where == Where::kMainThread) {
      event.task();
    } else {
      std::thread(std::move(event.task)).join();
    }
    if (TakeWake()) return;  // the clock stays at the delivery's time
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (now_ < limit) now_ = limit;
}

void SimWorld::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
}

bool SimWorld::TakeWake() {
  std::lock_guard<std::mutex> lock(mu_);
  // Several wakes before one check count as one.
  return std::exchange(woken_, false);
}

void SimWorld::Schedule(double at, Where where, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(Event{at, nextSeq_++, where, std::move(task)});
}

// A null or non-object `j` gives the fallback too, so an absent section can be passed straight in.
double JsonNumber(const nlohmann::json& j, std::string_view key, double fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return (it != j.end() && it->is_number()) ? it->get<double>() : fallback;
}

std::string JsonString(const nlohmann::json& j, std::string_view key, const std::string& fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

bool JsonBool(const nlohmann::json& j, std::string_view key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  return (it != j.end() && it->is_boolean()) ? it->get<bool>() : fallback;
}

}  // namespace zv::sim
