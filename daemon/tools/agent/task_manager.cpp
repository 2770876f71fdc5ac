#include "daemon/tools/agent/task_manager.hpp"

#include <fmt/format.h>

#include "core/config_file.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/tools/agent/agent_host.hpp"

namespace ostrel::task_manager {

kit::OnceSlot<TaskManagerContext>& TASK_MANAGER_CONTEXT = *new kit::OnceSlot<TaskManagerContext>();

namespace {

std::shared_ptr<spdlog::logger> taskmgr_log() { return log::get("ostrel::taskmgr"); }

// The slot of the running task. Never destroyed: a supervisor may still end after the process began to.
struct Slot {
  std::mutex mu;
  std::shared_ptr<RunningTask> task;
};
Slot& slot() {
  static Slot& s = *new Slot();
  return s;
}

std::string already_running(const std::string& goal) {
  return fmt::format("a task is already running ({}) \u2014 steer it, stop it, or wait", config_file::quote(goal));
}

std::string lowered_trimmed(std::string_view s) {
  std::string out = text::trim(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void send_line(const std::shared_ptr<SystemEvents>& events, const std::string& text) {
  if (events) events->offer("[TASK] " + text);
}

}  // namespace

void init(std::shared_ptr<const settings::CoreSettings> settings, std::shared_ptr<tools::ToolRegistry> registry,
          world_model::WorldModel world, std::shared_ptr<SystemEvents> system_events) {
  BrainFactory make_brain = [](const settings::CoreSettings& s) { return agent::brain::from_settings(s); };
  TASK_MANAGER_CONTEXT.set(std::make_shared<TaskManagerContext>(TaskManagerContext{
      std::move(settings), std::move(registry), std::move(world), std::move(system_events), std::move(make_brain)}));
}

std::expected<void, std::string> start(const std::string& goal) {
  auto context = TASK_MANAGER_CONTEXT.get();
  if (!context) return std::unexpected(std::string("task manager not initialised in this mode"));
  {
    std::lock_guard lock(slot().mu);
    if (slot().task) return std::unexpected(already_running(slot().task->goal));
  }

  static const settings::CoreSettings kDefaults{};
  const settings::CoreSettings& settings = context->settings ? *context->settings : kDefaults;
  auto brain = context->make_brain ? context->make_brain(settings) : agent::brain::from_settings(settings);
  if (!brain) return std::unexpected(fmt::format("task brain: {}", brain.error().text()));

  std::string trimmed = text::trim(goal);
  if (trimmed.empty()) return std::unexpected(std::string("task.start needs a non-empty goal"));

  auto task = std::make_shared<RunningTask>();
  task->goal = trimmed;
  task->stop = agent::StopSignal::make();
  task->steer = agent::SteeringQueue::unbounded();
  task->last_event = std::make_shared<Guarded<std::string>>();
  task->last_event->value = "starting";
  task->events = std::make_shared<Guarded<std::deque<std::string>>>();
  task->started_ms = kit::now_ms();
  {
    // Checked again: another start may have registered its task while this one built its brain.
    std::lock_guard lock(slot().mu);
    if (slot().task) return std::unexpected(already_running(slot().task->goal));
    slot().task = task;
  }
  kit::spawn(supervise(std::move(trimmed), std::move(context), std::move(*brain), std::move(task)));
  return {};
}

SteerResult steer(const std::string& instruction) {
  std::lock_guard lock(slot().mu);
  auto& task = slot().task;
  if (!task) return SteerResult::NoTask;
  const std::string wanted = lowered_trimmed(instruction);
  if (wanted.size() >= 16) {
    std::lock_guard events_lock(task->events->mu);
    for (const auto& event : task->events->value) {
      const std::string said = lowered_trimmed(event);
      if (said.size() < 16) continue;
      if (said.find(wanted) != std::string::npos || wanted.find(said) != std::string::npos) {
        taskmgr_log()->warn("steer rejected as narration echo: {}", config_file::quote(instruction));
        return SteerResult::Echo;
      }
    }
  }
  return task->steer->offer(text::trim(instruction)) ? SteerResult::Applied : SteerResult::NoTask;
}

bool stop() {
  std::lock_guard lock(slot().mu);
  if (!slot().task) return false;
  slot().task->stop->set();
  return true;
}

nlohmann::json status_json() {
  std::lock_guard lock(slot().mu);
  const auto& task = slot().task;
  if (!task) return {{"running", false}};
  const std::int64_t now = kit::now_ms();
  const std::int64_t since = now < 0 ? 0 : now - task->started_ms;
  std::string last;
  {
    std::lock_guard event_lock(task->last_event->mu);
    last = task->last_event->value;
  }
  return {{"running", true}, {"goal", task->goal}, {"last_event", std::move(last)},
          {"elapsed_s", (since < 0 ? 0 : since) / 1000}};
}

void on_progress(const TaskProgressSink& sink, const std::string& text) {
  {
    std::lock_guard lock(sink.last_event->mu);
    sink.last_event->value = text;
  }
  {
    std::lock_guard lock(sink.events->mu);
    sink.events->value.push_back(text);
    while (sink.events->value.size() > kRecentEvents) sink.events->value.pop_front();
  }
  send_line(sink.system_events, text);
}

void TaskProgressSink::operator()(const std::string& text) const { on_progress(*this, text); }

namespace {
// The heads of the outcome lines, one per way a mission ends.
constexpr std::string_view kFinished = "TASK FINISHED \u2014 ";
constexpr std::string_view kBlocked = "TASK BLOCKED, needs the user \u2014 ";
constexpr std::string_view kGaveUp = "TASK GAVE UP \u2014 ";
constexpr std::string_view kStopped = "TASK STOPPED \u2014 ";
}  // namespace

std::string outcome_line(const agent::MissionOutcome& outcome) {
  using Kind = agent::MissionOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Done: return fmt::format("{}{}", kFinished, outcome.text);
    case Kind::NeedsUser: return fmt::format("{}{}", kBlocked, outcome.text);
    case Kind::GaveUp: return fmt::format("{}{}", kGaveUp, outcome.text);
    case Kind::Stopped: break;
  }
  return fmt::format("{}{}", kStopped, outcome.text);
}

kit::Task<void> supervise(std::string goal, std::shared_ptr<TaskManagerContext> context,
                          std::shared_ptr<agent::Brain> brain, std::shared_ptr<RunningTask> task) {
  agent::MissionContext mission;
  mission.steering = task->steer;
  mission.tools = tools::list_specs(*context->registry);
  mission.brain = std::move(brain);
  mission.host = std::make_shared<agent_host::DesktopAgentHost>(context->registry, context->world);
  mission.ledger = agent::TaskLedger(world_model::store_handle(context->world));
  mission.progress = TaskProgressSink{task->last_event, task->events, context->system_events};
  mission.stop = task->stop;
  if (context->settings) {
    mission.max_steps = context->settings->agent.max_steps;
    mission.max_strategies = context->settings->agent.max_strategies;
  }

  taskmgr_log()->info("task started: {}", goal);
  auto running = agent::orchestrator::run(goal, std::move(mission));
  agent::MissionOutcome outcome = co_await std::move(running);
  // Steering that arrives from here on finds no task.
  task->steer->close();

  const std::string line = outcome_line(outcome);
  taskmgr_log()->info("{}", line);
  {
    std::lock_guard lock(task->last_event->mu);
    task->last_event->value = line;
  }
  // The outcome is the task's last line, queued as the task leaves its slot: whoever finds the slot empty finds
  // the outcome among the lines already sent.
  std::lock_guard lock(slot().mu);
  send_line(context->system_events, line);
  if (slot().task == task) slot().task.reset();
}

void reset_for_tests() {
  std::lock_guard lock(slot().mu);
  slot().task.reset();
}

}  // namespace ostrel::task_manager
