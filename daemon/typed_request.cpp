#include "daemon/typed_request.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "core/secrets.hpp"
#include "core/kit/background.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/tools/desktop/apps_list.hpp"
#include "daemon/tools/system/media_sessions.hpp"
#include "daemon/tools/system/network.hpp"
#include "daemon/tools/system/process_list.hpp"
#include "daemon/tools/system/status_cache.hpp"
#include "daemon/tools/system/sys_status.hpp"
#include "daemon/tools/desktop/ui.hpp"
#include "daemon/tools/desktop/uia_cache.hpp"
#include "daemon/watchers/ambient_emitter.hpp"
#include "daemon/boot.hpp"
#include "daemon/cognition/providers/registration.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/hud/pointer.hpp"
#include "daemon/main.hpp"
#include "daemon/cognition/text_turn.hpp"
#include "daemon/tools/agent/task_manager.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::main {

namespace {

constexpr std::size_t kNameColumn = 22;
constexpr std::int64_t kTaskWaitCapMs = 180'000;
// How long the process lets its trace, log and database writes finish before it exits.
constexpr std::chrono::milliseconds kWriteSettle{5000};

bool status_ok(const nlohmann::json& result) {
  if (!result.is_object()) return false;
  auto it = result.find("ok");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

bool task_running() {
  auto st = task_manager::status_json();
  auto it = st.find("running");
  return it != st.end() && it->is_boolean() && it->get<bool>();
}

// A manager that cannot be had or listed ends this step quietly.
void prewarm_media_sessions() {
  const auto sessions = actuator::media_sessions::request_manager();
  if (!sessions) return;
  const auto descriptors = actuator::media_sessions::collect(*sessions);
  actuator::media_sessions::write_cache(descriptors, actuator::status_cache::unix_now_ms());
}

void prewarm_process_sample() {
  const auto pids = actuator::process_list::enum_pids();
  if (pids.empty()) return;
  actuator::process_list::CpuSample sample;
  for (const auto pid : pids) {
    if (const auto t = actuator::process_list::cpu_time(pid)) sample.emplace(pid, *t);
  }
  actuator::process_list::write_sample(sample, actuator::status_cache::unix_now_ms());
  log::get("ostrel::actuator::process")->debug("process.list prewarm pids={}", sample.size());
}

// One step after another on one blocking thread; a step that finds nothing leaves the next ones to run.
void prewarm_blocking() {
  const auto net = actuator::network::sample();
  actuator::network::write_cache(net, actuator::status_cache::unix_now_ms());
  const auto status = actuator::sys_status::sample();
  actuator::sys_status::write_cache(status, actuator::status_cache::unix_now_ms());
  prewarm_media_sessions();
  prewarm_process_sample();
  actuator::ui::warm_uia_cache();
  actuator::apps_list::load();
}

const std::string* text_member(const nlohmann::json& result, const char* key) {
  auto it = result.find(key);
  if (it == result.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Why a call failed, from its result: its error, the confirmation it waited for, or what its summary says.
std::optional<std::string> failure_reason(const nlohmann::json& result) {
  if (!result.is_object()) return std::nullopt;
  if (const auto* error = text_member(result, "error")) return "error: " + secrets::mask_out(*error);
  auto confirm = result.find("needs_confirm");
  if (confirm != result.end() && confirm->is_boolean() && confirm->get<bool>())
    return std::string("needs confirmation, which a typed request cannot give");
  if (const auto* summary = text_member(result, "summary")) return "result: " + secrets::mask_out(*summary);
  return std::nullopt;
}

}  // namespace

kit::Task<void> prewarm_caches() {
  try {
    co_await kit::blocking(prewarm_blocking);
  } catch (...) {
    // The pre-warm reports nothing; a panic was recorded where it was raised.
  }
}

std::vector<std::string> call_lines(const std::vector<trace::TurnToolCall>& calls) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    bool ok = status_ok(c.result);
    std::string name = c.name;
    if (name.size() < kNameColumn) name.append(kNameColumn - name.size(), ' ');
    out.push_back(fmt::format("  [{}] {} {} ({} ms)", i + 1, name, ok ? "ok" : "FAIL", c.latency_ms));
    if (!ok) {
      if (auto why = failure_reason(c.result)) out.push_back("       " + *why);
    }
  }
  return out;
}

std::string strip_task_prefix(std::string text) {
  static constexpr std::string_view kPrefix = "[TASK] ";
  std::size_t at = 0;
  while (text.compare(at, kPrefix.size(), kPrefix) == 0) at += kPrefix.size();
  return text.substr(at);
}

kit::Task<kit::Status> run_typed_request(std::string transcript) {
  auto load = [] { return settings::load(); };
  auto settings = co_await kit::blocking(std::move(load));
  auto booting = boot(settings);
  Booted booted = co_await std::move(booting);

  print_line("[Tamrivo] transcript: " + transcript);

  auto system_events = task_manager::SystemEvents::unbounded();
  task_manager::init(settings, booted.registry, booted.world, system_events);

  actuator::uia_cache::UIA_CACHE.set(std::make_shared<actuator::uia_cache::UiaCache>());
  kit::spawn(prewarm_caches());

  auto layer = context_layer::ContextLayer::make();
  ContextProviderSources sources = parser_sources();
  sources.control_labels = actuator::uia_cache::cached_labels;
  sources.tutor_snapshot = tutorial_session::view;
  tutorial_session::install_trace_lookup();
  auto registered = register_context_providers(*layer, booted.world, std::move(sources));

  std::shared_ptr<ambient::AmbientSink> sink;
  if (auto store = world_model::store_handle(booted.world)) sink = ambient_emitter::init_sink(store);

  auto turn = realtime_cog::run_text_turn(settings, booted.registry, booted.world, layer, sink, transcript);
  kit::Result<realtime_cog::TextTurnOutcome> outcome = co_await std::move(turn);
  if (!outcome) co_return std::unexpected(outcome.error());

  auto reply = text::trim(outcome->reply);
  // The model read the user's texts whole and may quote a credential: the console shows it masked.
  if (!reply.empty()) print_line("[Tamrivo] " + secrets::mask_out(reply));
  for (const auto& line : call_lines(outcome->calls)) print_line(line);

  if (task_running()) {
    print_line("[Tamrivo] background task running \u2014 waiting for it\u2026");
    auto clk = kit::clock();
    const std::int64_t due = clk->steady_ms() + kTaskWaitCapMs;
    for (;;) {
      std::optional<std::string> text = system_events->try_recv();
      if (!text && !system_events->finished()) {
        std::int64_t left = due - clk->steady_ms();
        if (left > 0) {
          auto next = kit::with_timeout(system_events->recv(), std::chrono::milliseconds(left));
          auto got = co_await std::move(next);
          if (got) {
            if (!*got) break;  // every sender is gone
            text = std::move(**got);
          }
        }
      }
      if (!text) {
        if (system_events->finished()) break;
        print_line("[Tamrivo] task still running at the 180 s harness cap \u2014 leaving it (state is in the ledger).");
        task_manager::stop();
        break;
      }
      print_line("[Tamrivo] " + strip_task_prefix(std::move(*text)));
      // The outcome is the task's last line, queued as the task leaves its slot; what a line says does not tell
      // progress from the outcome. A task gone with nothing more queued has had its outcome printed.
      if (!task_running() && system_events->size() == 0) break;
    }
  }

  // Pointer sprites fade out and marks go before the process ends; the wait blocks, so not on a worker.
  auto clearing = kit::blocking([] {
    hud::pointer::dismiss_all_and_wait();
    hud::chalk::clear_all();
  });
  co_await std::move(clearing);

  // The trace line, the logs and the database rows of the turn are written in the background; give those
  // still pending a bounded moment so that the record of this request is not lost when the process ends.
  if (kit::background_writes().in_flight() > 0) {
    auto settling = kit::with_timeout(kit::background_writes().settle(), kWriteSettle);
    if (!co_await std::move(settling))
      log::get("ostrel::persistence")
          ->warn("{} background writes (trace, logs, database rows) not finished before exit; given up",
                 kit::background_writes().in_flight());
  }
  co_return kit::Status{};
}

}  // namespace ostrel::main
