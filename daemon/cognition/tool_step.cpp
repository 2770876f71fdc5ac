#include "daemon/cognition/tool_step.hpp"

#include <chrono>

#include "core/secrets.hpp"
#include "core/bounded_json.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/watchers/ambient_emitter.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::realtime_cog {

std::string resolve_call_name(const tools::ToolRegistry& registry, std::string_view wire_name) {
  return tools::resolve_name(registry, wire_name).value_or(tools::dotted_name(wire_name));
}

namespace {
// The tool got the arguments whole; the records (trace, last action, ledger) keep the first characters of each
// text, since a megabyte the tool never used would otherwise be kept several times over.
void cut_long_texts(nlohmann::json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (const auto head = text::char_prefix(s, kRecordedTextChars); head.size() < s.size())
      v = std::string(head) + "\u2026";
    return;
  }
  if (v.is_array() || v.is_object())
    for (auto& item : v) cut_long_texts(item);
}
}  // namespace

nlohmann::json args_value(const std::string& args_text) {
  auto v = bounded_json::parse(args_text);
  if (!v) return nlohmann::json(nullptr);
  cut_long_texts(*v);
  return std::move(*v);
}

std::string turn_label(const std::vector<trace::TurnToolCall>& calls) {
  for (const auto& c : calls) {
    if (!c.result.is_object()) continue;
    auto ok = c.result.find("ok");
    if (ok != c.result.end() && ok->is_boolean() && !ok->get<bool>()) return "step_failed";
  }
  return "final";
}

kit::Task<ToolStepOutcome> run_tool_step(ToolStepScope scope, std::string call_id, std::string name,
                                         std::string args_text, ToolStepHooks hooks) {
  using SteadyClock = std::chrono::steady_clock;
  log::get("ostrel::realtime")
      ->info("function_call name={} call_id={} args={}", name, call_id,
             preview_line(secrets::mask_out(args_text)));
  if (hooks.acting) hooks.acting();
  auto before = world_model::snapshot(scope.world);

  const auto start = SteadyClock::now();
  auto dispatching = dispatch_tool_call(scope.registry, scope.world, name, args_text, scope.stop);
  ToolStepOutcome out;
  out.envelope = co_await std::move(dispatching);
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
  out.dispatch_us = took < 0 ? 0 : static_cast<std::uint64_t>(took);
  ToolEnvelope& env = out.envelope;

  if (hooks.dispatched) hooks.dispatched();
  if (scope.sink) {
    scope.sink->emit(ambient_emitter::tool_dispatched(static_cast<std::uint64_t>(kit::now_ms()), name, env));
  }

  if (env.ok && is_ui_tool(name)) {
    co_await kit::sleep_ms(kSettleMs);
    auto after = world_model::snapshot(scope.world);
    env.observation = screen_change_line(before.foreground, after.foreground);
  }
  if (hooks.amend) hooks.amend(env);

  auto args = args_value(args_text);
  auto result = envelope_to_json(env);
  if (env.ok) {
    world_model::set_last_action(scope.world, world_model::LastAction{name, args, result, scope.transcript,
                                                                      static_cast<std::uint64_t>(kit::now_ms())});
  }
  // Queued, not awaited: a busy database never holds the answer.
  (void)agent::ledger::record_step(scope.ledger, env.observation, scope.transcript, name, args, result, env.ok);

  out.call = trace::TurnToolCall{std::move(name), std::move(args), std::move(result), out.dispatch_us / 1000,
                                 env.verification, std::move(env.full_data)};
  co_return out;
}

}  // namespace ostrel::realtime_cog
