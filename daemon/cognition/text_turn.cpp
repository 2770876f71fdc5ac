#include "daemon/cognition/text_turn.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/agent/ledger.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/voice/voice.hpp"
#include "daemon/cognition/instructions.hpp"
#include "daemon/cognition/tool_step.hpp"

namespace ostrel::realtime_cog {

namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

std::uint64_t us_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  auto d = std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

std::chrono::milliseconds deadline() {
  if (const char* v = std::getenv(kTextTurnDeadlineEnv); v && *v) {
    char* end = nullptr;
    auto n = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && n > 0) return std::chrono::milliseconds(n);
  }
  return kTextTurnDeadline;
}

std::string join_context(const std::string& session, const std::string& turn) {
  if (!session.empty() && !turn.empty()) return session + "\n\n## PER-TURN CONTEXT\nPer-turn context:\n" + turn;
  if (!session.empty()) return session;
  if (!turn.empty()) return "Per-turn context:\n" + turn;
  return {};
}

void print_perf(const Json& j) {
  auto line = "##OSTREL_PERF##" + j.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Json perf_summary(const TextTurnTimers& t) {
  return Json{{"e2e_us", t.e2e_us},
              {"first_event_us", t.first_event_us.value_or(0)},
              {"first_fc_us", t.first_fc_us.value_or(0)},
              {"first_text_us", t.first_text_us.value_or(0)},
              {"kind", "summary"},
              {"mode", "text"},
              {"schema_serialize_us", t.schema_serialize_us},
              {"session_sent_us", t.session_sent_us},
              {"tool_count", t.tool_count},
              {"tool_total_us", t.tool_total_us},
              {"trace_write_us", t.trace_write_us},
              {"world_snapshot_us", t.world_snapshot_us},
              {"ws_connect_us", t.ws_connect_us}};
}

Json perf_feel(const TextTurnTimers& t) {
  std::uint64_t eot_final = 0;
  if (t.first_event_us && *t.first_event_us > t.session_sent_us) eot_final = *t.first_event_us - t.session_sent_us;
  std::uint64_t tts = 0;
  if (t.first_audio_us) {
    if (!t.first_event_us) {
      tts = *t.first_audio_us;
    } else if (*t.first_audio_us > *t.first_event_us) {
      tts = *t.first_audio_us - *t.first_event_us;
    }
  }
  return Json{{"eot_eager_us", 0},
              {"eot_final_us", eot_final},
              {"interrupt_ack_us", 0},
              {"interrupt_repair_applied", false},
              {"kind", "feel"},
              {"mode", "text"},
              {"tts_ttfb_us", tts},
              {"vad_decision_us", 0}};
}

kit::Task<kit::Result<TextTurnOutcome>> run_text_turn(std::shared_ptr<const settings::CoreSettings> settings,
                                                       std::shared_ptr<tools::ToolRegistry> registry,
                                                       world_model::WorldModel world,
                                                       std::shared_ptr<context_layer::ContextLayer> layer,
                                                       std::shared_ptr<ambient::AmbientSink> sink, std::string request) {
  const auto start = SteadyClock::now();
  auto since_start = [start] { return us_between(start, SteadyClock::now()); };
  TextTurnTimers timers;

  auto built = voice::build_voice_agent(settings, false);
  if (!built) co_return kit::fail_in("config", "build voice agent: " + built.error().text());
  auto agent = std::move(*built);

  agent::TaskLedger ledger(world_model::store_handle(world));

  const auto ctx_start = SteadyClock::now();
  auto session_pass = context_layer::render_sections(*layer, false, layer->session_budget());
  std::string session_text = co_await std::move(session_pass);
  auto turn_pass = context_layer::render_sections(*layer, true, layer->turn_budget());
  std::string turn_text = co_await std::move(turn_pass);
  std::string context = join_context(session_text, turn_text);
  timers.world_snapshot_us = us_between(ctx_start, SteadyClock::now());

  const auto connect_start = SteadyClock::now();
  auto connecting = agent->connect(registry, std::string(persona_prompt()), std::move(context));
  voice::ConnectResult connected = co_await std::move(connecting);
  timers.ws_connect_us = us_between(connect_start, SteadyClock::now());
  timers.schema_serialize_us = 0;
  if (!connected) {
    const bool config = connected.error().kind() == voice::VoiceError::Kind::Config;
    co_return kit::fail_in(config ? "config" : "connect", "open voice session: " + connected.error().text());
  }
  auto session = std::move(*connected);

  auto sending = session->send_user_text(request);
  voice::TurnStatus sent = co_await std::move(sending);
  if (!sent) {
    co_await session->close();
    co_return kit::fail_in("session", "push_text: " + sent.error().text());
  }
  timers.session_sent_us = since_start();

  TextTurnOutcome out;
  auto clk = kit::clock();
  const std::int64_t due = clk->steady_ms() + deadline().count();

  for (;;) {
    std::int64_t left = due - clk->steady_ms();
    if (left <= 0) {
      co_await session->close();
      co_return kit::fail_in("turn", "text-mode turn timed out after 60s");
    }
    auto next = kit::with_timeout(session->events().recv(), std::chrono::milliseconds(left));
    std::optional<std::optional<voice::VoiceEvent>> got = co_await std::move(next);
    if (!got) continue;  // the deadline check at the top ends the turn
    if (!*got) co_return kit::fail_in("session", "voice agent events channel closed");
    const voice::VoiceEvent& ev = **got;

    if (auto* t = ev.get_if<voice::VoiceEvent::AssistantTranscript>()) {
      if (!timers.first_event_us) timers.first_event_us = since_start();
      if (!timers.first_text_us) timers.first_text_us = since_start();
      out.reply += t->text;
    } else if (ev.is<voice::VoiceEvent::Audio>()) {
      if (!timers.first_audio_us) timers.first_audio_us = since_start();
    } else if (auto* call = ev.get_if<voice::VoiceEvent::ToolCall>()) {
      if (!timers.first_event_us) timers.first_event_us = since_start();
      if (!timers.first_fc_us) timers.first_fc_us = since_start();

      auto stepping = run_tool_step(ToolStepScope{registry, world, sink, ledger, request}, call->call_id,
                                    resolve_call_name(*registry, call->name), voice::dump_compact(call->args));
      ToolStepOutcome step = co_await std::move(stepping);
      timers.tool_total_us += step.dispatch_us;
      Json result = step.call.result;
      out.calls.push_back(std::move(step.call));

      auto answering = session->send_tool_result(call->call_id, result);
      voice::VoiceStatus answered = co_await std::move(answering);
      if (!answered) {
        co_await session->close();
        co_return kit::fail_in("session", "submit_tool_result: " + answered.error().text());
      }
    } else if (ev.is<voice::VoiceEvent::TurnDone>()) {
      break;
    } else if (auto* err = ev.get_if<voice::VoiceEvent::Error>()) {
      auto error_text = err->error.text();
      co_await session->close();
      co_return kit::fail_in("session", "voice agent: " + error_text);
    }
    // Other events (the user's transcript, speech start, interruption, goAway) do not concern a typed turn.
  }

  std::string stop_reason = turn_label(out.calls);
  std::string trimmed_reply = text::trim(out.reply);

  const auto trace_start = SteadyClock::now();
  trace::record_turn(world, request, out.calls, trimmed_reply, stop_reason);
  timers.trace_write_us = us_between(trace_start, SteadyClock::now());

  // Queued, not awaited: the process lets its background writes settle before it ends.
  (void)agent::ledger::close_task(ledger, std::nullopt, trimmed_reply, stop_reason == "final");

  timers.e2e_us = since_start();
  timers.tool_count = out.calls.size();
  auto summary = perf_summary(timers);
  auto feel = perf_feel(timers);
  log::get("ostrel::perf::summary")
      ->info("perf summary mode=text e2e_us={} ws_connect_us={} schema_serialize_us={} world_snapshot_us={} "
             "session_sent_us={} first_event_us={} first_text_us={} first_fc_us={} tool_total_us={} tool_count={} "
             "trace_write_us={}",
             timers.e2e_us, timers.ws_connect_us, timers.schema_serialize_us, timers.world_snapshot_us,
             timers.session_sent_us, timers.first_event_us.value_or(0), timers.first_text_us.value_or(0),
             timers.first_fc_us.value_or(0), timers.tool_total_us, timers.tool_count, timers.trace_write_us);
  log::get("ostrel::perf::feel")
      ->info("perf feel mode=text vad_decision_us=0 eot_eager_us=0 eot_final_us={} tts_ttfb_us={} "
             "interrupt_ack_us=0 interrupt_repair_applied=false",
             feel["eot_final_us"].get<std::uint64_t>(), feel["tts_ttfb_us"].get<std::uint64_t>());
  print_perf(summary);
  print_perf(feel);

  co_await session->close();
  co_return out;
}

}  // namespace ostrel::realtime_cog
