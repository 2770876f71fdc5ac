#pragma once
// The task supervisor: at most one background task at a time beside the conversation. It starts the mission
// for `task.start`, relays its progress and its outcome as "[TASK] " lines on `system_events`, passes the
// user's steering to it, stops it on request and answers status questions.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/agent/brain.hpp"
#include "core/agent/orchestrator.hpp"
#include "core/kit/channel.hpp"
#include "core/kit/slot.hpp"
#include "core/settings.hpp"
#include "core/tools/registry.hpp"
#include "core/world_model/world_model.hpp"

namespace ostrel::task_manager {

// One line of background news for the conversation ("[TASK] ..." from the task agent).
using SystemEventText = std::string;
using SystemEvents = kit::Channel<SystemEventText>;

// Builds the task brain from the settings; agent::brain::from_settings unless a test puts in its own.
using BrainFactory =
    std::function<std::expected<std::shared_ptr<agent::Brain>, agent::BrainError>(const settings::CoreSettings&)>;

struct TaskManagerContext {
  std::shared_ptr<const settings::CoreSettings> settings;
  std::shared_ptr<tools::ToolRegistry> registry;
  world_model::WorldModel world;
  std::shared_ptr<SystemEvents> system_events;
  BrainFactory make_brain;
};

// Filled once per process by init; read by the task start.
extern kit::OnceSlot<TaskManagerContext>& TASK_MANAGER_CONTEXT;

template <class T>
struct Guarded {
  std::mutex mu;
  T value;
};

// The record of the running task; the slot holds at most one.
struct RunningTask {
  std::string goal;  // trimmed
  std::shared_ptr<agent::StopSignal> stop;
  std::shared_ptr<agent::SteeringQueue> steer;
  std::shared_ptr<Guarded<std::string>> last_event;
  std::shared_ptr<Guarded<std::deque<std::string>>> events;  // the latest progress texts, at most 8
  std::int64_t started_ms = 0;
};

inline constexpr std::size_t kRecentEvents = 8;

// The mission's progress sink.
struct TaskProgressSink {
  std::shared_ptr<Guarded<std::string>> last_event;
  std::shared_ptr<Guarded<std::deque<std::string>>> events;
  std::shared_ptr<SystemEvents> system_events;
  void operator()(const std::string& text) const;
};

enum class SteerResult { Applied, Echo, NoTask };

// Stores the context on the first call (with agent::brain::from_settings as the brain's maker); later calls
// drop their arguments.
void init(std::shared_ptr<const settings::CoreSettings> settings, std::shared_ptr<tools::ToolRegistry> registry,
          world_model::WorldModel world, std::shared_ptr<SystemEvents> system_events);

// Registers the task and spawns its supervisor; returns at once. A refusal is its text.
std::expected<void, std::string> start(const std::string& goal);
// `instruction` is non-empty after trimming.
SteerResult steer(const std::string& instruction);
// True when a task was running; its stop signal is set.
bool stop();
// {"running": false}, or "running" true with "elapsed_s", "goal" and "last_event".
nlohmann::json status_json();

// The body of the spawned task: runs the mission, reports its outcome line, empties the slot.
kit::Task<void> supervise(std::string goal, std::shared_ptr<TaskManagerContext> context,
                          std::shared_ptr<agent::Brain> brain, std::shared_ptr<RunningTask> task);
// One progress text: the task's last event and recent events, then the "[TASK] " line.
void on_progress(const TaskProgressSink& sink, const std::string& text);

// The outcome line of a mission's end ("TASK FINISHED — {}", ...).
std::string outcome_line(const agent::MissionOutcome& outcome);

// Tests only: empties the slot (a running supervisor then finds it empty).
void reset_for_tests();

}  // namespace ostrel::task_manager
