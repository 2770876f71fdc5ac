#pragma once
// A scene's timeline: what the user and the hardware do while the program runs (press keys, speak, unplug a
// device). Entries run in order on a thread of their own, in real time, once the program has installed the
// desktop. Each facility names the actions and conditions it offers.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::platform::sim {

class Timeline {
 public:
  using Action = std::function<void(const nlohmann::json& entry)>;
  using Condition = std::function<bool()>;

  ~Timeline();
  // `"do": name` runs the action with the whole entry; `"wait_for": name` waits until the condition holds.
  void on(std::string name, Action action);
  void condition(std::string name, Condition holds);
  // Takes the scene's entries; throws on an entry that names no known action or condition.
  void load(const nlohmann::json& entries);
  // Starts running the loaded entries; nothing when there are none or they run already.
  void start();
  // Runs the loaded entries on the calling thread, delays included; for tests.
  void run_here();
  // True once every entry has run.
  bool done() const;

 private:
  void run(std::stop_token stop);
  mutable std::mutex mu_;
  std::map<std::string, Action> actions_;
  std::map<std::string, Condition> conditions_;
  std::vector<nlohmann::json> entries_;
  bool done_ = false;
  std::jthread runner_;
};

}  // namespace ostrel::platform::sim
