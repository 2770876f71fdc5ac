#pragma once
// The process-wide home of the background task: the handles a task start needs, and the record of the task
// that is running (at most one).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/kit/channel.hpp"
#include "core/kit/slot.hpp"
#include "core/settings.hpp"
#include "core/tools/registry.hpp"
#include "core/world_model/world_model.hpp"

namespace ostrel::task_manager {

// One line of background news for the conversation ("[TASK] ..." from the task agent).
using SystemEventText = std::string;
using SystemEvents = kit::Channel<SystemEventText>;

struct TaskManagerContext {
  std::shared_ptr<const settings::CoreSettings> settings;
  std::shared_ptr<tools::ToolRegistry> registry;
  world_model::WorldModel world;
  std::shared_ptr<SystemEvents> system_events;
};

// Filled once per process by install; read by the task start.
extern kit::OnceSlot<TaskManagerContext>& TASK_MANAGER_CONTEXT;

// The record of the running task.
struct TaskRecord {
  std::string goal;
  std::string last_event;
  std::int64_t started_ms = 0;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// Fills TASK_MANAGER_CONTEXT; when it is filled already, the handles given are released.
void install(std::shared_ptr<const settings::CoreSettings> settings, std::shared_ptr<tools::ToolRegistry> registry,
             world_model::WorldModel world, std::shared_ptr<SystemEvents> system_events);

// {"running": false} without a task record; else "running" true with "goal", "last_event" and "elapsed_s".
nlohmann::json status_json();
// Asks the running task to halt before its next step; nothing without a task.
void request_stop();

// Used by the task supervisor to publish and clear its record.
void set_record(std::shared_ptr<TaskRecord> record);
void clear_record();
void set_last_event(std::string text);

}  // namespace ostrel::task_manager
