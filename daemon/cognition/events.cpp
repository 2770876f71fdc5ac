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

void final_transcript(const std::string& spoken, std::shared_ptr<TurnRecord> record, CogContext& ctx) {
  auto heard = text::trim(spoken);
  if (!heard.empty()) {
    event_log()->info("transcript: {}", voice::dump_compact(nlohmann::json(heard)));
    show_state(ctx, hud::HudState::heard(heard));
    std::lock_guard lock(record->mu);
    record->transcript = heard;
  }
  ctx.barge_in->reset_unless_speaking();
}

// Whether turn `id` is the newest the driver knows of: its end leaves nothing under way.
bool newest(const CogContext& ctx, voice::TurnId id) { return !ctx.current || *ctx.current == id; }

// Forgets the record of a turn that has been recorded: later events of it change nothing.
void close_record(CogContext& ctx, voice::TurnId id) {
  ctx.asked.erase(id);
  if (auto it = ctx.earlier.find(id); it != ctx.earlier.end()) {
    ctx.earlier.erase(it);
  } else if (ctx.current == id) {
    ctx.turn->reset();
    ctx.current.reset();
  }
}

kit::Task<void> turn_done(const VoiceEvent::TurnDone& done, CogContext& ctx) {
  std::string transcript, reply;
  std::vector<trace::TurnToolCall> calls;
  const bool last = newest(ctx, done.turn);
  {
    auto record = record_of(ctx, done.turn);
    std::lock_guard lock(record->mu);
    if (text::is_blank(record->transcript) && !text::is_blank(done.user_text)) {
      record->transcript = text::trim(done.user_text);
    }
    transcript = std::move(record->transcript);
    calls = std::move(record->calls);
    reply = std::move(record->reply);
  }
  close_record(ctx, done.turn);
  // A provider that sends no final transcript (Gemini) ends the utterance only here: the next one is heard anew.
  ctx.barge_in->reset_unless_speaking();

  auto u = text::trim(transcript);
  auto r = text::trim(reply);
  if (!transcript.empty() || !calls.empty()) {
    auto label = turn_label(calls);
    trace::record_turn(ctx.world, transcript, std::move(calls), r, label);
    // Queued behind the turn's steps, not awaited: a busy database never holds the next turn.
    (void)agent::ledger::close_task(ctx.ledger, std::nullopt, r, label == "final");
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
  if (!last) co_return;  // a later turn is under way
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

// Records a turn whose answer was cut off (when anything of it was said or done) and forgets its record.
// `spoken_stop`: the partial transcript that said the stop word, which is not part of the turn it ends.
void record_cut_turn(CogContext& ctx, voice::TurnId id, std::string_view spoken_stop) {
  std::string transcript;
  std::vector<trace::TurnToolCall> calls;
  bool answering = false;
  {
    auto record = record_of(ctx, id);
    std::lock_guard lock(record->mu);
    std::string_view heard = record->heard;
    if (!spoken_stop.empty() && heard.ends_with(spoken_stop)) heard.remove_suffix(spoken_stop.size());
    transcript = record->transcript.empty() ? text::trim(heard) : record->transcript;
    calls = record->calls;
    answering = !record->reply.empty();
  }
  if (answering || !calls.empty() || !transcript.empty())
    trace::record_cancelled_turn(ctx.world, std::move(transcript), std::move(calls));
  close_record(ctx, id);
}

// The service ended turn `id`'s answer as interrupted (the user spoke over it, or a cancel reached it): it is
// recorded as cut. A later turn under way goes on.
kit::Task<void> interrupted(CogContext& ctx, voice::TurnId id) {
  const bool last = newest(ctx, id);
  if (!ctx.asked.contains(id) && !last) co_return;
  flush_playback(ctx);
  record_cut_turn(ctx, id, {});
  ctx.cut[id] = true;  // ended: whatever still comes of it is dropped
  if (last) ctx.barge_in->reset_unless_speaking();
  // Queued: the ledger's write never holds the turn's end.
  (void)agent::ledger::abandon_task(ctx.ledger);
  if (last) show_state(ctx, hud::HudState::idle());
}

}  // namespace

void note_asked(CogContext& ctx, voice::TurnId id) {
  ctx.asked.insert(id);
  if (ctx.current && *ctx.current != id && ctx.asked.contains(*ctx.current)) {
    // The turn asked before goes on answering under its own record.
    auto before = std::make_shared<TurnRecord>();
    before->take(*ctx.turn);
    bool active = false;
    {
      std::lock_guard lock(before->mu);
      active = before->turn_active;
    }
    ctx.earlier[*ctx.current] = std::move(before);
    // The new turn is as busy as the press or request that asked it (a relayed text is not).
    std::lock_guard lock(ctx.turn->mu);
    ctx.turn->turn_active = active;
  }
  ctx.current = id;
}

std::shared_ptr<TurnRecord> record_of(CogContext& ctx, std::optional<voice::TurnId> id) {
  if (!id || ctx.current == id) return ctx.turn;
  if (auto it = ctx.earlier.find(*id); it != ctx.earlier.end()) return it->second;
  if (!ctx.current) {
    ctx.current = id;
    return ctx.turn;
  }
  auto record = std::make_shared<TurnRecord>();
  if (*id > *ctx.current) {
    // A newer turn under way (its words come while the answer before it still does).
    if (ctx.asked.contains(*ctx.current)) {
      record->take(*ctx.turn);
      ctx.earlier[*ctx.current] = std::move(record);
    }
    ctx.current = id;
    std::lock_guard lock(ctx.turn->mu);
    ctx.turn->turn_active = true;
    return ctx.turn;
  }
  {
    std::lock_guard lock(record->mu);
    record->turn_active = true;
  }
  return ctx.earlier.emplace(*id, std::move(record)).first->second;
}

void close_session_turns(CogContext& ctx, bool keep) {
  // What was said and done in each turn the connection cut stays with that turn.
  std::vector<voice::TurnId> open;
  if (keep) open.assign(ctx.asked.begin(), ctx.asked.end());
  for (auto id : open) {
    std::string transcript, reply;
    std::vector<trace::TurnToolCall> calls;
    {
      auto record = record_of(ctx, id);
      std::lock_guard lock(record->mu);
      transcript = record->transcript.empty() ? text::trim(record->heard) : record->transcript;
      calls = record->calls;
      reply = text::trim(record->reply);
    }
    if (!transcript.empty() || !calls.empty()) {
      auto label = turn_label(calls);
      trace::record_turn(ctx.world, std::move(transcript), std::move(calls), std::move(reply), label);
    }
    close_record(ctx, id);
  }
  ctx.earlier.clear();
  ctx.asked.clear();
  ctx.cut.clear();
  ctx.current.reset();
}

kit::Task<void> cut_answer(CogContext& ctx, std::string_view spoken_stop) {
  flush_playback(ctx);
  // Every answer asked for and not ended is cut; a press under way is not an answer and goes on.
  std::vector<voice::TurnId> open(ctx.asked.begin(), ctx.asked.end());
  for (auto id : open) {
    ctx.cut.emplace(id, false);
    record_cut_turn(ctx, id, spoken_stop);
  }
  // The utterance that said the stop goes on, and one utterance interrupts once: it is heard anew only after
  // its final transcript or the end of the turn.
  if (spoken_stop.empty()) ctx.barge_in->reset_unless_speaking();
  (void)agent::ledger::abandon_task(ctx.ledger);
  show_state(ctx, hud::HudState::idle());
  co_return;
}

kit::Task<kit::Result<void>> handle_event(const VoiceEvent& event, CogContext& ctx, voice::VoiceSession& session) {
  const auto turn = event.turn();
  // What is left of a cut answer: no sound, no text, no tool run, and no second record.
  if (auto cut = turn ? ctx.cut.find(*turn) : ctx.cut.end(); cut != ctx.cut.end() && !event.is<VoiceEvent::Error>()) {
    if (auto* call = event.get_if<VoiceEvent::ToolCall>()) {
      auto declining = decline(*call, session);
      co_return co_await std::move(declining);
    }
    if ((event.is<VoiceEvent::TurnDone>() || event.is<VoiceEvent::Interrupted>()) &&
        !std::exchange(cut->second, true) && newest(ctx, *turn)) {
      // The cut answer's end: nothing more comes of it, and the next utterance is heard anew.
      ctx.barge_in->reset_unless_speaking();
      if (ctx.idle_signal) ctx.idle_signal->offer(true);
      show_state(ctx, hud::HudState::idle());
    }
    co_return kit::Result<void>{};
  }
  if (auto* t = event.get_if<VoiceEvent::UserTranscript>()) {
    if (t->is_final) {
      final_transcript(t->text, record_of(ctx, t->turn), ctx);
    } else {
      {
        auto record = record_of(ctx, t->turn);
        std::lock_guard lock(record->mu);
        record->heard += t->text;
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
    auto record = record_of(ctx, t->turn);
    std::lock_guard lock(record->mu);
    record->reply += t->text;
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
    auto cutting = interrupted(ctx, cut->turn);
    co_await std::move(cutting);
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
