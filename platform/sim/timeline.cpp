#include "platform/sim/timeline.hpp"

#include <stdexcept>

namespace ostrel::platform::sim {

namespace {
// How often a condition is looked at, and how long an entry may wait for one unless it says otherwise.
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr std::int64_t kDefaultWaitMs = 60'000;

// Sleeps in short steps so that a stop request ends the wait.
bool pause(std::stop_token stop, std::chrono::milliseconds total) {
  const auto until = std::chrono::steady_clock::now() + total;
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, until - now));
  }
  return false;
}
}  // namespace

Timeline::~Timeline() {
  if (runner_.joinable()) {
    runner_.request_stop();
    runner_.join();
  }
}

void Timeline::on(std::string name, Action action) {
  std::lock_guard lock(mu_);
  actions_[std::move(name)] = std::move(action);
}

void Timeline::condition(std::string name, Condition holds) {
  std::lock_guard lock(mu_);
  conditions_[std::move(name)] = std::move(holds);
}

void Timeline::load(const nlohmann::json& entries) {
  if (!entries.is_array()) throw std::runtime_error("timeline must be a list of entries");
  std::lock_guard lock(mu_);
  for (const auto& e : entries) {
    if (!e.is_object()) throw std::runtime_error("timeline entry must be an object");
    if (auto d = e.find("do"); d != e.end() && !actions_.contains(d->get<std::string>()))
      throw std::runtime_error("timeline: unknown action " + d->get<std::string>());
    if (auto w = e.find("wait_for"); w != e.end() && !conditions_.contains(w->get<std::string>()))
      throw std::runtime_error("timeline: unknown condition " + w->get<std::string>());
    if (auto a = e.find("after_ms"); a != e.end() && !a->is_number_unsigned())
      throw std::runtime_error("timeline: after_ms must be a whole number of milliseconds");
    entries_.push_back(e);
  }
}

void Timeline::start() {
  std::lock_guard lock(mu_);
  if (entries_.empty() || runner_.joinable()) return;
  runner_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Timeline::run_here() { run(std::stop_token{}); }

bool Timeline::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void Timeline::run(std::stop_token stop) {
  std::vector<nlohmann::json> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  for (const auto& e : entries) {
    if (auto a = e.find("after_ms"); a != e.end()) {
      if (!pause(stop, std::chrono::milliseconds(a->get<std::int64_t>()))) return;
    }
    if (auto w = e.find("wait_for"); w != e.end()) {
      Condition holds;
      {
        std::lock_guard lock(mu_);
        holds = conditions_.at(w->get<std::string>());
      }
      const auto limit = std::chrono::milliseconds(e.value("timeout_ms", kDefaultWaitMs));
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!holds()) {
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(kPoll);
      }
    }
    if (auto d = e.find("do"); d != e.end()) {
      Action act;
      {
        std::lock_guard lock(mu_);
        act = actions_.at(d->get<std::string>());
      }
      act(e);
    }
  }
  std::lock_guard lock(mu_);
  done_ = true;
}

}  // namespace ostrel::platform::sim
