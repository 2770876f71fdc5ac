// What the open session's events do: audio to the speaker, transcripts into the turn, tool calls through the
// guards, the end of a turn into the trace, the ledger, the side panel and the conversation, a spoken "stop"
// into an interruption.
#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/cognition/cog.hpp"
#include "daemon/cognition/guards.hpp"
#include "daemon/cognition/tool_step.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::realtime_cog {

namespace {

using voice::VoiceEvent;

std::shared_ptr<spdlog::logger> event_log() { return log::get("ostrel::realtime"); }

constexpr std::array<std::string_view, 5> kStopWords = {"stop", "cancel", "wait", "nevermind", "abort"};
// Longer partial text is a sentence, not a barge-in.
constexpr std::size_t kStopTextLimit = 16;

bool begins_with_stop_word(std::string_view text) {
  for (auto word : kStopWords) {
    if (!text.starts_with(word)) continue;
    if (text.size() == word.size()) return true;
    switch (text[word.size()]) {
      case '\t': case '\n': case ' ': case '!': case ',': case '.': case '?':
        return true;
      default:
        break;
    }
  }
  return false;
}

// Adds a partial transcript to the buffer; true the first time the utterance is heard to be a stop word.
bool hears_stop(BargeInBuffer& buffer, std::string_view partial) {
  std::lock_guard lock(buffer.mu);
  if (buffer.matched || buffer.gave_up) return false;
  buffer.text += partial;
  auto trimmed = text::trim(buffer.text);
  if (trimmed.size() > kStopTextLimit) {
    buffer.gave_up = true;
    return false;
  }
  // The stop words are ASCII, so only ASCII letters need folding.
  for (char& c : trimmed) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!begins_with_stop_word(trimmed)) return false;
  buffer.matched = true;
  return true;
}

void show_state(const CogContext& ctx, hud::HudState state) {
  hud::direct2d::post_state(ctx.indicator, std::move(state));
}

std::vector<std::int16_t> samples_of(const voice::Bytes& audio) {
  std::vector<std::int16_t> samples;
  if (!audio) return samples;
  const auto& b = *audio;
  samples.reserve(b.size() / 2);
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8))));
  }
  return samples;
}

// A speaker that does not drain its queue (no device) must not hold up the session: wait a bounded moment for
// room, then drop this chunk and every later one until there is room again.
kit::Task<void> play(CogContext& ctx, hud::AudioFrame frame) {
  auto& out = *ctx.playback;
  if (ctx.playback_dropped > 0) {
    auto r = out.try_send(frame);
    if (r == kit::Channel<hud::AudioFrame>::TrySend::Full) {
      ++ctx.playback_dropped;
      co_return;
    }
    if (r == kit::Channel<hud::AudioFrame>::TrySend::Sent) {
      event_log()->info("playback queue has room again after {} dropped reply audio chunks", ctx.playback_dropped);
    }
    ctx.playback_dropped = 0;
    co_return;
  }
  auto sending = kit::with_timeout(out.send(std::move(frame)), std::chrono::milliseconds(kPlaybackWaitMs));
  auto sent = co_await std::move(sending);
  if (sent) co_return;  // sent, or closed: a closed speaker drops its audio silently
  event_log()->warn("playback queue full for {} ms — dropping reply audio until the speaker drains it",
                    kPlaybackWaitMs);
  ctx.playback_dropped = 1;
}

void final_transcript(const std::string& spoken, CogContext& ctx) {
  auto heard = text::trim(spoken);
  if (!heard.empty()) {
    event_log()->info("transcript: {}", voice::dump_compact(nlohmann::json(heard)));
    show_state(ctx, hud::HudState::heard(heard));
    std::lock_guard lock(ctx.turn->mu);
    ctx.turn->transcript = heard;
  }
  ctx.barge_in->reset_unless_speaking();
}

kit::Task<void> turn_done(const VoiceEvent::TurnDone& done, CogContext& ctx) {
  std::string transcript, reply;
  std::vector<trace::TurnToolCall> calls;
  {
    std::lock_guard lock(ctx.turn->mu);
    if (text::is_blank(ctx.turn->transcript) && !text::is_blank(done.user_text)) {
      ctx.turn->transcript = text::trim(done.user_text);
    }
    transcript = std::move(ctx.turn->transcript);
    calls = std::move(ctx.turn->calls);
    reply = std::move(ctx.turn->reply);
  }
  ctx.turn->reset();
  // A provider that sends no final transcript (Gemini) ends the utterance only here: the next one is heard anew.
  ctx.barge_in->reset_unless_speaking();

  auto u = text::trim(transcript);
  auto r = text::trim(reply);
  if (!transcript.empty() || !calls.empty()) {
    auto label = turn_label(calls);
    trace::record_turn(ctx.world, transcript, std::move(calls), r, label);
    auto closing = agent::ledger::close_task(ctx.ledger, std::nullopt, r, label == "final");
    co_await std::move(closing);
  }
  if (!u.empty() || !r.empty()) {
    if (ctx.sidecar) hud::sidecar::post(ctx.sidecar, hud::SidecarCommand{hud::SidecarCommand::AppendTurn{u, r}});
    tutorial_session::update([](tutorial_session::TutorSession& s) {
      tutorial_session::refresh(s, tutorial_session::now_ms());
      if (s.turns_without_advance < std::numeric_limits<std::uint32_t>::max()) ++s.turns_without_advance;
    });
    if (ctx.conversation) {
      if (!u.empty()) context_layer::conversation::push(*ctx.conversation, context_layer::Speaker::User, u);
      if (!r.empty()) context_layer::conversation::push(*ctx.conversation, context_layer::Speaker::Assistant, r);
    }
  }
  if (ctx.idle_signal) ctx.idle_signal->offer(true);
  show_state(ctx, hud::HudState::idle());
}

// Empties the speaker's queue: the chunks still in the channel here, the rest by a flush the speaker obeys.
void flush_playback(CogContext& ctx) {
  ctx.playback_dropped = 0;
  if (!ctx.playback) return;
  while (ctx.playback->try_recv()) {
  }
  ctx.playback->offer(hud::AudioFrame{{}, true});
}

// A tool call of a cut answer is not run.
kit::Task<kit::Result<void>> decline(const VoiceEvent::ToolCall& call, voice::VoiceSession& session) {
  event_log()->info("tool call {} of a cut answer not run (call_id={})", text::without_controls(call.name),
                    text::without_controls(call.call_id));
  auto declining = session.decline_tool_call(call.call_id);
  voice::VoiceStatus declined = co_await std::move(declining);
  if (!declined) co_return kit::fail("submit_tool_result: " + declined.error().text());
  co_return kit::Result<void>{};
}

// Records and ends the cut answer. `earlier`: the answer of a turn before the one now asked for, whose own
// press and answer go on.
kit::Task<void> end_cut_answer(CogContext& ctx, std::string_view spoken_stop, bool earlier) {
  flush_playback(ctx);
  std::string transcript;
  std::vector<trace::TurnToolCall> calls;
  bool answering = false;
  bool asked = false;
  {
    std::lock_guard lock(ctx.turn->mu);
    // The stop word is not part of the turn it ends, and the press that said it is no turn of its own.
    std::string_view heard = ctx.turn->heard;
    if (!spoken_stop.empty() && heard.ends_with(spoken_stop)) heard.remove_suffix(spoken_stop.size());
    transcript = ctx.turn->transcript.empty() ? text::trim(heard) : ctx.turn->transcript;
    calls = ctx.turn->calls;
    asked = ctx.turn->turn_active;
    answering = (spoken_stop.empty() && !earlier && asked) || !ctx.turn->reply.empty();
  }
  if (answering || !calls.empty() || !transcript.empty())
    trace::record_cancelled_turn(ctx.world, std::move(transcript), std::move(calls));
  // The utterance that said the stop goes on, and one utterance interrupts once: it is heard anew only after
  // its final transcript or the end of the turn. Cleared before the turn, which others watch for its end.
  if (spoken_stop.empty()) ctx.barge_in->reset_unless_speaking();
  auto abandoning = agent::ledger::abandon_task(ctx.ledger);
  co_await std::move(abandoning);
  ctx.turn->reset();
  if (earlier && asked) {
    std::lock_guard lock(ctx.turn->mu);
    ctx.turn->turn_active = true;
  }
  if (!earlier) show_state(ctx, hud::HudState::idle());
}

}  // namespace

kit::Task<void> cut_answer(CogContext& ctx, std::string_view spoken_stop) {
  ctx.answer_cut = true;
  ctx.cut_below = std::max(ctx.cut_below, ctx.asked_turn + 1);
  auto cutting = end_cut_answer(ctx, spoken_stop, false);
  co_await std::move(cutting);
}

kit::Task<kit::Result<void>> handle_event(const VoiceEvent& event, CogContext& ctx, voice::VoiceSession& session) {
  const auto turn = event.turn();
  // What is left of a cut answer: no sound, no text, no tool run, and no second record.
  if (ctx.answer_cut || (turn && *turn < ctx.cut_below)) {
    if (auto* call = event.get_if<VoiceEvent::ToolCall>()) {
      auto declining = decline(*call, session);
      co_return co_await std::move(declining);
    }
    if (event.is<VoiceEvent::TurnDone>()) {
      // The cut answer's end: nothing more comes of it, and the next utterance is heard anew. An earlier cut
      // answer's end changes nothing of the turn now under way.
      if (!ctx.answer_cut) co_return kit::Result<void>{};
      ctx.answer_cut = false;
      ctx.barge_in->reset_unless_speaking();
      if (ctx.idle_signal) ctx.idle_signal->offer(true);
      show_state(ctx, hud::HudState::idle());
      co_return kit::Result<void>{};
    }
    if (event.is<VoiceEvent::Audio>() || event.is<VoiceEvent::AssistantTranscript>() ||
        event.is<VoiceEvent::Interrupted>())
      co_return kit::Result<void>{};
  }
  if (auto* t = event.get_if<VoiceEvent::UserTranscript>()) {
    if (t->is_final) {
      final_transcript(t->text, ctx);
    } else {
      {
        std::lock_guard lock(ctx.turn->mu);
        ctx.turn->heard += t->text;
      }
      if (hears_stop(*ctx.barge_in, t->text)) {
        event_log()->warn("barge-in detected — interrupting in-flight response");
        auto interrupting = session.interrupt();
        voice::VoiceStatus stopped = co_await std::move(interrupting);
        if (!stopped) co_return kit::fail("interrupt: " + stopped.error().text());
        std::string stop_text;
        {
          std::lock_guard lock(ctx.barge_in->mu);
          stop_text = ctx.barge_in->text;
        }
        auto cutting = cut_answer(ctx, stop_text);
        co_await std::move(cutting);
      }
    }
  } else if (auto* t = event.get_if<VoiceEvent::AssistantTranscript>()) {
    std::lock_guard lock(ctx.turn->mu);
    ctx.turn->reply += t->text;
  } else if (auto* a = event.get_if<VoiceEvent::Audio>()) {
    if (ctx.playback) {
      auto playing = play(ctx, hud::AudioFrame{samples_of(a->audio)});
      co_await std::move(playing);
    }
    show_state(ctx, hud::HudState::speaking());
  } else if (auto* call = event.get_if<VoiceEvent::ToolCall>()) {
    auto calling = guarded_tool_call(*call, ctx, session);
    kit::Result<void> answered = co_await std::move(calling);
    if (!answered) co_return answered;
  } else if (auto* done = event.get_if<VoiceEvent::TurnDone>()) {
    auto finishing = turn_done(*done, ctx);
    co_await std::move(finishing);
  } else if (auto* cut = event.get_if<VoiceEvent::Interrupted>()) {
    if (cut->turn < ctx.asked_turn) {
      // The answer the user spoke over, its end come late: the turn asked for since is not touched.
      ctx.cut_below = std::max(ctx.cut_below, cut->turn + 1);
      auto cutting = end_cut_answer(ctx, {}, true);
      co_await std::move(cutting);
    } else {
      auto cutting = cut_answer(ctx);
      co_await std::move(cutting);
    }
  } else if (auto* err = event.get_if<VoiceEvent::Error>()) {
    auto text = err->error.text();
    event_log()->error("voice agent error: {}", text);
    show_state(ctx, hud::HudState::error(text));
  } else if (auto* away = event.get_if<VoiceEvent::GoAway>()) {
    event_log()->info("provider goAway (≈{}s left) — rotating at next turn boundary",
                      away->time_left_secs ? std::to_string(*away->time_left_secs) : std::string("?"));
    ctx.goaway_pending->store(true);
  }
  // SpeechStarted asks nothing of the loop.
  co_return kit::Result<void>{};
}

}  // namespace ostrel::realtime_cog
