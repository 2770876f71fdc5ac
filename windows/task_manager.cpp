#include "windows/task_manager.hpp"

#include <mutex>

#include "core/kit/clock.hpp"

namespace ostrel::task_manager {

kit::OnceSlot<TaskManagerContext>& TASK_MANAGER_CONTEXT = *new kit::OnceSlot<TaskManagerContext>();

namespace {
std::mutex g_mu;
std::shared_ptr<TaskRecord> g_record;
}  // namespace

void install(std::shared_ptr<const settings::CoreSettings> settings, std::shared_ptr<tools::ToolRegistry> registry,
             world_model::WorldModel world, std::shared_ptr<SystemEvents> system_events) {
  TASK_MANAGER_CONTEXT.set(std::make_shared<TaskManagerContext>(
      TaskManagerContext{std::move(settings), std::move(registry), std::move(world), std::move(system_events)}));
}

nlohmann::json status_json() {
  std::lock_guard lock(g_mu);
  if (!g_record) return {{"running", false}};
  auto elapsed = (kit::now_ms() - g_record->started_ms) / 1000;
  return {{"running", true},
          {"goal", g_record->goal},
          {"last_event", g_record->last_event},
          {"elapsed_s", elapsed < 0 ? 0 : elapsed}};
}

void request_stop() {
  std::lock_guard lock(g_mu);
  if (g_record) g_record->stop->store(true);
}

void set_record(std::shared_ptr<TaskRecord> record) {
  std::lock_guard lock(g_mu);
  g_record = std::move(record);
}

void clear_record() {
  std::lock_guard lock(g_mu);
  g_record.reset();
}

void set_last_event(std::string text) {
  std::lock_guard lock(g_mu);
  if (g_record) g_record->last_event = std::move(text);
}

}  // namespace ostrel::task_manager
