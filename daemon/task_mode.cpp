// The task mode (`--task <goal...>`): one background-agent goal run in the foreground of the console, with its
// progress and its outcome printed as they come.
#include <fmt/format.h>

#include "core/agent/orchestrator.hpp"
#include "core/kit/async.hpp"
#include "core/kit/background.hpp"
#include "core/log.hpp"
#include "daemon/tools/desktop/ui.hpp"
#include "daemon/tools/desktop/uia_cache.hpp"
#include "daemon/tools/agent/agent_host.hpp"
#include "daemon/boot.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/hud/pointer.hpp"
#include "daemon/main.hpp"
#include "daemon/program_end.hpp"
#include "daemon/senses/perception.hpp"

namespace ostrel::main {

namespace {

kit::Task<void> watch_foreground(world_model::WorldModel world) {
  auto running = perception::run(std::move(world), nullptr, nullptr);
  auto ended = co_await std::move(running);
  if (!ended) log::get("ostrel::perception")->error("foreground watcher ended: {}", ended.error().chain());
}

std::vector<std::string> outcome_lines(const agent::MissionOutcome& outcome) {
  using Kind = agent::MissionOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Done: return {fmt::format("[Tamrivo] DONE \u2014 {}", outcome.text)};
    case Kind::NeedsUser:
      return {fmt::format("[Tamrivo] NEEDS YOU \u2014 {}", outcome.text),
              "(The task stays active; answer in a follow-up --task or voice session to resume.)"};
    case Kind::GaveUp: return {fmt::format("[Tamrivo] GAVE UP \u2014 {}", outcome.text)};
    case Kind::Stopped: break;
  }
  return {fmt::format("[Tamrivo] STOPPED \u2014 {}", outcome.text)};
}

}  // namespace

void print_task_progress(const std::string& text) { print_line("[Tamrivo] " + text); }

kit::Task<kit::Status> run_task_mode(std::string goal) {
  auto load = [] { return settings::load(); };
  std::shared_ptr<const settings::CoreSettings> settings = co_await kit::blocking(std::move(load));
  auto booting = boot(settings);
  Booted booted = co_await std::move(booting);

  actuator::uia_cache::UIA_CACHE.set(std::make_shared<actuator::uia_cache::UiaCache>());
  // The warm-up's outcome does not matter: the mode goes on with a cold cache.
  auto warming = kit::blocking([] { actuator::ui::warm_uia_cache(); });
  try {
    co_await std::move(warming);
  } catch (...) {
  }
  kit::spawn(watch_foreground(booted.world));

  auto brain = agent::brain::from_settings(*settings);
  if (!brain) {
    // A run that did nothing does not end as a success.
    print_line("[Tamrivo] task brain unavailable: " + brain.error().text());
    co_return kit::fail("task brain unavailable: " + brain.error().text());
  }

  agent::MissionContext ctx;
  ctx.ledger = agent::TaskLedger(world_model::store_handle(booted.world));
  // Ended from outside (Ctrl+C, SIGTERM), the task is not left active for ever: it ends as a stopped one does.
  program_end::AtEnd stop_task([ledger = ctx.ledger] { kit::spawn_write(agent::ledger::abandon_task(ledger)); });
  ctx.host = std::make_shared<agent_host::DesktopAgentHost>(booted.registry, booted.world);
  print_line("[Tamrivo] task: " + goal);
  ctx.tools = tools::list_specs(*booted.registry);
  ctx.brain = std::move(*brain);
  ctx.progress = print_task_progress;
  ctx.max_steps = settings->agent.max_steps;
  ctx.max_strategies = settings->agent.max_strategies;

  auto running = agent::orchestrator::run(goal, std::move(ctx));
  agent::MissionOutcome outcome = co_await std::move(running);
  for (const auto& line : outcome_lines(outcome)) print_line(line);

  // Pointer sprites fade out and marks go before the process ends; the wait blocks, so not on a worker.
  auto clearing = kit::blocking([] {
    hud::pointer::dismiss_all_and_wait();
    hud::chalk::clear_all();
  });
  co_await std::move(clearing);
  co_return kit::Status{};
}

}  // namespace ostrel::main
