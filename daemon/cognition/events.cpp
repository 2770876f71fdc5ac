// What the open session's events do: audio to the speaker, transcripts into the turn, tool calls through the
// guards, the end of a turn into the trace, the ledger, the side panel and the conversation, a spoken "stop"
// into an interruption.
#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "core/kit/clock.hpp"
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

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// What a turn's words so far tell of it: a stop word, something else, or not yet known.
enum class Said { Unknown, Stop, Other };

Said said_in(std::string_view words, bool whole) {
  auto trimmed = lower_ascii(text::trim(words));
  if (trimmed.size() > kStopTextLimit) return Said::Other;
  if (begins_with_stop_word(trimmed)) return Said::Stop;
  if (whole) return Said::Other;
  if (trimmed.empty()) return Said::Unknown;
  // The start of a stop word may still become one.
  for (auto word : kStopWords) {
    if (word.starts_with(trimmed)) return Said::Unknown;
  }
  return Said::Other;
}

std::int64_t now_ms() { return kit::clock()->steady_ms(); }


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

// Whether words of `turn` are the words of the press under way: while a press is held, its own (an id the
// driver has not asked for yet); with none held, those of the newest turn. Only they can be a spoken stop.
bool under_way(CogContext& ctx, voice::TurnId turn) {
  bool pressing = false;
  {
    std::lock_guard lock(ctx.barge_in->mu);
    pressing = ctx.barge_in->speaking;
  }
  if (pressing) return !ctx.asked.contains(turn) && !ctx.ended.contains(turn) && !ctx.cut.contains(turn);
  return !ctx.current || *ctx.current == turn;
}

// What the words that came of `turn` tell of it.
Said said_by(CogContext& ctx, voice::TurnId turn) {
  auto record = record_of(ctx, turn);
  if (!record) return Said::Other;
  std::lock_guard lock(record->mu);
  if (record->worded) return said_in(record->transcript, true);
  return said_in(record->heard, false);
}

// Whether the turn's record holds anything to write: words, a call or an answer.
struct Taken {
  std::string transcript;
  std::vector<trace::TurnToolCall> calls;
  std::string reply;
  bool empty() const { return text::is_blank(transcript) && calls.empty() && text::is_blank(reply); }
};

Taken take_words(TurnRecord& record) {
  std::lock_guard lock(record.mu);
  Taken t;
  t.transcript = record.transcript;
  // Without the service's final transcript the partial words are all there is; they may be more than the
  // words the end of the answer carried.
  if (!record.worded) {
    auto heard = text::trim(record.heard);
    if (heard.size() > text::trim(t.transcript).size()) t.transcript = heard;
  }
  t.transcript = text::trim(t.transcript);
  t.calls = std::move(record.calls);
  t.reply = std::move(record.reply);
  return t;
}

// Writes a finished turn everywhere it goes: the trace, the ledger, the side panel, the walkthrough, the
// conversation. An answered question is recorded even when its words never came.
void write_turn(CogContext& ctx, TurnRecord& record) {
  auto taken = take_words(record);
  auto u = taken.transcript;
  auto r = text::trim(taken.reply);
  if (!taken.empty()) {
    auto label = turn_label(taken.calls);
    trace::record_turn(ctx.world, u, std::move(taken.calls), r, label);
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
}

// The turn waiting for its words is recorded now, with what is known.
void settle(CogContext& ctx, voice::TurnId id) {
  auto it = ctx.settling.find(id);
  if (it == ctx.settling.end()) return;
  auto record = std::move(it->second.record);
  ctx.settling.erase(it);
  write_turn(ctx, *record);
}

// Words of a turn mean that the words of every earlier turn are in: the service transcribes in order.
void settle_before(CogContext& ctx, voice::TurnId id) {
  std::vector<voice::TurnId> earlier;
  for (auto& [t, _] : ctx.settling) {
    if (t < id) earlier.push_back(t);
  }
  for (auto t : earlier) settle(ctx, t);
}

void final_transcript(const std::string& spoken, const std::shared_ptr<TurnRecord>& record, CogContext& ctx) {
  auto heard = text::trim(spoken);
  if (!heard.empty()) {
    event_log()->info("transcript: {}", voice::dump_compact(nlohmann::json(heard)));
    show_state(ctx, hud::HudState::heard(heard));
  }
  {
    std::lock_guard lock(record->mu);
    if (!heard.empty()) record->transcript = heard;
    record->worded = true;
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
  const bool last = newest(ctx, done.turn);
  auto record = record_of(ctx, done.turn);
  if (!record) co_return;
  // The record leaves the turn under way: what still comes of this turn goes to it alone.
  auto own = std::make_shared<TurnRecord>();
  own->take(*record);
  bool words_in = true;
  {
    std::lock_guard lock(own->mu);
    if (text::is_blank(own->transcript) && !text::is_blank(done.user_text)) {
      own->transcript = text::trim(done.user_text);
    }
    words_in = own->worded || !done.words_pending;
  }
  close_record(ctx, done.turn);
  // Turn 0 is none the session gave: what the service says unasked before any turn, each answer apart.
  if (done.turn != 0) ctx.ended.insert(done.turn);
  // A provider that sends no final transcript (Gemini) ends the utterance only here: the next one is heard anew.
  ctx.barge_in->reset_unless_speaking();
  if (words_in) {
    write_turn(ctx, *own);
  } else {
    ctx.settling[done.turn] = CogContext::Settling{std::move(own), now_ms() + kWordsWaitMs};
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
// `spoken_stop`: the partial transcript that said the stop word, which is not part of the turn it ends; a turn
// that said nothing else and did nothing leaves no record.
void record_cut_turn(CogContext& ctx, voice::TurnId id, std::string_view reason, std::string_view spoken_stop) {
  std::string transcript;
  std::vector<trace::TurnToolCall> calls;
  bool answering = false;
  if (auto record = record_of(ctx, id)) {
    std::lock_guard lock(record->mu);
    std::string_view heard = record->heard;
    if (!spoken_stop.empty() && heard.ends_with(spoken_stop)) heard.remove_suffix(spoken_stop.size());
    transcript = record->transcript.empty() ? text::trim(heard) : record->transcript;
    calls = record->calls;
    if (spoken_stop.empty()) {
      answering = !record->reply.empty();
    } else if (said_in(transcript, true) == Said::Stop) {
      transcript.clear();  // the stop word itself, as the final transcript had it
    }
  }
  if (answering || !calls.empty() || !transcript.empty())
    trace::record_cancelled_turn(ctx.world, std::move(transcript), std::move(calls), reason);
  close_record(ctx, id);
  ctx.unheard.erase(id);
  ctx.held_audio.erase(id);
}

// The service ended turn `id`'s answer as interrupted (the user spoke over it, or a cancel reached it): it is
// recorded as cut. A later turn under way goes on.
kit::Task<void> interrupted(CogContext& ctx, voice::TurnId id) {
  const bool last = newest(ctx, id);
  if (!ctx.asked.contains(id) && !last) co_return;
  if (!record_of(ctx, id)) co_return;
  flush_playback(ctx);
  record_cut_turn(ctx, id, ctx.interrupt_reason, {});
  ctx.cut[id] = true;  // ended: whatever still comes of it is dropped
  if (last) ctx.barge_in->reset_unless_speaking();
  // Queued: the ledger's write never holds the turn's end.
  (void)agent::ledger::abandon_task(ctx.ledger);
  if (last) show_state(ctx, hud::HudState::idle());
}

kit::Task<void> play_frame(CogContext& ctx, hud::AudioFrame frame) {
  if (ctx.playback) {
    auto playing = play(ctx, std::move(frame));
    co_await std::move(playing);
  }
  show_state(ctx, hud::HudState::speaking());
}

// The audio that waited for turn `id`'s words goes to the speaker now.
kit::Task<void> release_audio(CogContext& ctx, voice::TurnId id) {
  ctx.unheard.erase(id);
  auto it = ctx.held_audio.find(id);
  if (it == ctx.held_audio.end()) co_return;
  auto frames = std::move(it->second.frames);
  ctx.held_audio.erase(it);
  for (auto& f : frames) {
    auto playing = play_frame(ctx, std::move(f));
    co_await std::move(playing);
  }
}

// A turn that was no press under way said the stop word (its words came late, after the next press began): it
// asked nothing. Its answer is dropped unheard and it leaves no record; the press under way goes on whole.
void drop_stopped_turn(CogContext& ctx, voice::TurnId id) {
  ctx.unheard.erase(id);
  ctx.held_audio.erase(id);
  ctx.settling.erase(id);
  if (ctx.ended.contains(id)) return;
  event_log()->info("turn {} said a stop word after the next press began — its answer is dropped", id);
  ctx.cut.emplace(id, false);
  close_record(ctx, id);
}

// Decides a waiting answer by its turn's words: played once they are no stop word, dropped when they are.
kit::Task<void> hear_out(CogContext& ctx, voice::TurnId id, bool stopped_here) {
  if (!ctx.unheard.contains(id)) co_return;
  const Said said = said_by(ctx, id);
  if (said == Said::Unknown) co_return;
  if (said == Said::Stop) {
    ctx.held_audio.erase(id);
    ctx.unheard.erase(id);
    ctx.settling.erase(id);  // a stop asked nothing: no record of its own
    if (!stopped_here) drop_stopped_turn(ctx, id);
    co_return;
  }
  auto releasing = release_audio(ctx, id);
  co_await std::move(releasing);
}

// The user said a stop word in turn `turn`: every answer in flight is cut, the stop's own turn leaving no record.
kit::Task<kit::Result<void>> spoken_stop(CogContext& ctx, voice::VoiceSession& session, voice::TurnId turn,
                                         std::string stop_text) {
  event_log()->warn("barge-in detected — interrupting in-flight response");
  auto interrupting = session.interrupt();
  voice::VoiceStatus done = co_await std::move(interrupting);
  if (!done) co_return kit::fail("interrupt: " + done.error().text());
  auto cutting = cut_answer(ctx, trace::kCutBySpokenStop, stop_text, turn);
  co_await std::move(cutting);
  co_return kit::Result<void>{};
}

kit::Task<kit::Result<void>> partial_words(const VoiceEvent::UserTranscript& t, const std::shared_ptr<TurnRecord>& record,
                                           CogContext& ctx, voice::VoiceSession& session) {
  {
    std::lock_guard lock(record->mu);
    record->heard += t.text;
  }
  settle_before(ctx, t.turn);
  bool stopped = false;
  if (under_way(ctx, t.turn) && hears_stop(*ctx.barge_in, t.text)) {
    stopped = true;
    std::string stop_text;
    {
      std::lock_guard lock(ctx.barge_in->mu);
      stop_text = ctx.barge_in->text;
    }
    auto stopping = spoken_stop(ctx, session, t.turn, stop_text);
    if (auto r = co_await std::move(stopping); !r) co_return r;
  }
  auto hearing = hear_out(ctx, t.turn, stopped);
  co_await std::move(hearing);
  co_return kit::Result<void>{};
}

kit::Task<kit::Result<void>> final_words(const VoiceEvent::UserTranscript& t, const std::shared_ptr<TurnRecord>& record,
                                         CogContext& ctx, voice::VoiceSession& session) {
  bool heard_before = false;
  {
    std::lock_guard lock(ctx.barge_in->mu);
    heard_before = ctx.barge_in->matched;
  }
  const bool newest_words = under_way(ctx, t.turn);
  final_transcript(t.text, record, ctx);
  settle_before(ctx, t.turn);
  bool stopped = false;
  // A service that sends its words only whole (after the press) says the stop word here.
  if (!heard_before && newest_words && said_in(t.text, true) == Said::Stop) {
    stopped = true;
    auto stopping = spoken_stop(ctx, session, t.turn, t.text);
    if (auto r = co_await std::move(stopping); !r) co_return r;
  }
  auto hearing = hear_out(ctx, t.turn, stopped);
  co_await std::move(hearing);
  settle(ctx, t.turn);
  co_return kit::Result<void>{};
}

}  // namespace

void note_asked(CogContext& ctx, voice::TurnId id) {
  ctx.asked.insert(id);
  ctx.newest_seen = std::max(ctx.newest_seen, id);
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

void note_spoken(CogContext& ctx, voice::TurnId id) {
  // Words that already tell are heard out at once.
  if (said_by(ctx, id) != Said::Other) ctx.unheard.insert(id);
}

std::shared_ptr<TurnRecord> record_of(CogContext& ctx, std::optional<voice::TurnId> id) {
  if (!id || ctx.current == id) return ctx.turn;
  if (auto it = ctx.settling.find(*id); it != ctx.settling.end()) return it->second.record;
  if (ctx.ended.contains(*id) || ctx.cut.contains(*id)) return nullptr;
  if (auto it = ctx.earlier.find(*id); it != ctx.earlier.end()) return it->second;
  // An id older than the newest known that the driver never learnt of is of no turn of this session.
  if (*id < ctx.newest_seen) return nullptr;
  ctx.newest_seen = *id;
  if (!ctx.current) {
    ctx.current = id;
    return ctx.turn;
  }
  // A newer turn under way (its words come while the answer before it still does).
  if (ctx.asked.contains(*ctx.current)) {
    auto record = std::make_shared<TurnRecord>();
    record->take(*ctx.turn);
    ctx.earlier[*ctx.current] = std::move(record);
  }
  ctx.current = id;
  std::lock_guard lock(ctx.turn->mu);
  ctx.turn->turn_active = true;
  return ctx.turn;
}

void close_session_turns(CogContext& ctx, bool keep) {
  // What was said and done in each turn the connection cut stays with that turn; turns whose answers ended
  // and only waited for their words are recorded as they are.
  std::vector<voice::TurnId> open;
  if (keep) open.assign(ctx.asked.begin(), ctx.asked.end());
  for (auto id : open) {
    std::string transcript;
    std::vector<trace::TurnToolCall> calls;
    if (auto record = record_of(ctx, id)) {
      std::lock_guard lock(record->mu);
      transcript = record->transcript.empty() ? text::trim(record->heard) : record->transcript;
      calls = record->calls;
    }
    if (!transcript.empty() || !calls.empty())
      trace::record_cancelled_turn(ctx.world, std::move(transcript), std::move(calls), trace::kCutByDisconnect);
    close_record(ctx, id);
  }
  std::vector<voice::TurnId> settling;
  for (auto& [id, _] : ctx.settling) settling.push_back(id);
  for (auto id : settling) {
    if (keep) {
      settle(ctx, id);
    } else {
      ctx.settling.erase(id);
    }
  }
  ctx.earlier.clear();
  ctx.asked.clear();
  ctx.cut.clear();
  ctx.ended.clear();
  ctx.unheard.clear();
  ctx.held_audio.clear();
  ctx.newest_seen = 0;
  ctx.current.reset();
}

std::optional<std::int64_t> next_due(const CogContext& ctx) {
  std::optional<std::int64_t> due;
  auto earliest = [&](std::int64_t t) { due = due ? std::min(*due, t) : t; };
  for (const auto& [_, s] : ctx.settling) earliest(s.due_ms);
  for (const auto& [_, h] : ctx.held_audio) earliest(h.due_ms);
  return due;
}

kit::Task<void> settle_due(CogContext& ctx) {
  const std::int64_t now = now_ms();
  std::vector<voice::TurnId> records, audio;
  for (const auto& [id, s] : ctx.settling) {
    if (s.due_ms <= now) records.push_back(id);
  }
  for (const auto& [id, h] : ctx.held_audio) {
    if (h.due_ms <= now) audio.push_back(id);
  }
  for (auto id : records) settle(ctx, id);
  for (auto id : audio) {
    // Words that did not come in time: the answer is played rather than lost.
    auto releasing = release_audio(ctx, id);
    co_await std::move(releasing);
  }
}

bool stop_heard(CogContext& ctx, voice::TurnId turn, std::string_view more, bool whole) {
  if (!under_way(ctx, turn)) return false;
  std::lock_guard lock(ctx.barge_in->mu);
  if (ctx.barge_in->matched) return false;
  if (whole) return said_in(more, true) == Said::Stop;
  if (ctx.barge_in->gave_up) return false;
  return said_in(ctx.barge_in->text + std::string(more), false) == Said::Stop;
}

kit::Task<void> cut_answer(CogContext& ctx, std::string_view reason, std::string_view spoken_stop,
                           std::optional<voice::TurnId> stop_turn) {
  // The utterance that said the stop goes on, and one utterance interrupts once: it is heard anew only after
  // its final transcript or the end of the turn.
  if (spoken_stop.empty()) ctx.barge_in->reset_unless_speaking();
  flush_playback(ctx);
  // Every answer asked for and not ended is cut; a press under way is not an answer and goes on.
  std::vector<voice::TurnId> open(ctx.asked.begin(), ctx.asked.end());
  for (auto id : open) {
    record_cut_turn(ctx, id, reason, id == stop_turn ? spoken_stop : std::string_view{});
    ctx.cut.emplace(id, false);
  }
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
    auto record = record_of(ctx, t->turn);
    if (!record) co_return kit::Result<void>{};  // of an ended turn already recorded, or of no turn known
    auto hearing = t->is_final ? final_words(*t, record, ctx, session) : partial_words(*t, record, ctx, session);
    co_return co_await std::move(hearing);
  }
  // Anything else of a turn that has ended, or of an id never given, changes nothing.
  if (turn && !event.is<VoiceEvent::Error>() && (ctx.ended.contains(*turn) || !record_of(ctx, turn))) {
    if (auto* call = event.get_if<VoiceEvent::ToolCall>()) {
      auto declining = decline(*call, session);
      co_return co_await std::move(declining);
    }
    co_return kit::Result<void>{};
  }
  if (auto* t = event.get_if<VoiceEvent::AssistantTranscript>()) {
    auto record = record_of(ctx, t->turn);
    std::lock_guard lock(record->mu);
    record->reply += t->text;
  } else if (auto* a = event.get_if<VoiceEvent::Audio>()) {
    hud::AudioFrame frame{samples_of(a->audio)};
    if (ctx.unheard.contains(a->turn)) {
      // Its turn's words may yet be a stop: the answer waits for them, a bounded moment.
      auto& held = ctx.held_audio[a->turn];
      if (held.frames.empty()) held.due_ms = now_ms() + kStopHoldMs;
      held.frames.push_back(std::move(frame));
      co_return kit::Result<void>{};
    }
    auto playing = play_frame(ctx, std::move(frame));
    co_await std::move(playing);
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
