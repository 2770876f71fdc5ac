#include "core/voice/realtime/gemini.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "core/account.hpp"
#include "core/bounded_json.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/tools/gemini_schema.hpp"
#include "core/tools/registry.hpp"
#include "core/voice/base64.hpp"

// g++ 12 takes Asio's recycled coroutine frames for a mismatched new/delete when it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::voice::realtime::gemini {

namespace {

auto logger() { return log::get(kLogTarget); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

const Json* member(const Json& obj, const char* key, Json::value_t type) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->type() != type) return nullptr;
  return &*it;
}
const Json* string_member(const Json& obj, const char* key) { return member(obj, key, Json::value_t::string); }
const Json* object_member(const Json& obj, const char* key) { return member(obj, key, Json::value_t::object); }
const Json* array_member(const Json& obj, const char* key) { return member(obj, key, Json::value_t::array); }
bool true_member(const Json& obj, const char* key) {
  auto* v = member(obj, key, Json::value_t::boolean);
  return v && v->get<bool>();
}

// What the reader keeps between messages.
struct ReaderState {
  std::shared_ptr<kit::Channel<VoiceStatus>> ready;  // null once answered
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<Turns> turns;
  std::shared_ptr<PendingCalls> pending;
  std::map<TurnId, std::string> user_text;  // the transcriptions of each turn's words
  std::string reply_text;                   // of the answer in flight
  std::uint32_t tool_calls = 0;
  // An answer the service interrupted, until anything of the next one comes: a turnComplete meanwhile is that
  // answer's own end, not the next one's.
  std::optional<TurnId> interrupted;

  void answer(VoiceStatus status) {
    if (!ready) return;
    ready->offer(std::move(status));
    ready->close();
    ready.reset();
  }
};

// What one message brings: its events in order (sent after handling), and the calls of taken-back turns,
// which the reader answers itself.
struct Batch {
  std::vector<VoiceEvent> events;
  std::vector<std::string> declined;
};

// A turn as its answer sees it: whether the user cut it and whether it was taken back (a taken-back turn
// delivers nothing). What comes of a cut or taken-back answer is dropped.
struct AnswerTurn {
  TurnId turn = 0;
  bool cut = false;
  bool hidden = false;
  bool dropped() const { return cut || hidden; }
};

// The answer in flight: of the oldest turn still due (with none due, of the newest turn).
AnswerTurn answering(Turns& t) {
  std::lock_guard lock(t.mu);
  const TurnId turn = t.due.empty() ? t.last : t.due.front();
  return {turn, t.cut.contains(turn), t.taken_back.contains(turn)};
}

// Takes the oldest due turn off the list: its answer has ended.
AnswerTurn end_answer(Turns& t) {
  std::lock_guard lock(t.mu);
  if (t.due.empty()) return {t.last, t.cut.contains(t.last), t.taken_back.contains(t.last)};
  const TurnId turn = t.due.front();
  t.due.pop_front();
  const bool cut = t.cut.erase(turn) > 0;
  return {turn, cut, t.taken_back.erase(turn) > 0};
}

// The words kept for turns up to `turn`, whose answers have ended: what still comes of them goes out as events.
void forget_words_before(ReaderState& st, TurnId turn) {
  st.user_text.erase(st.user_text.begin(), st.user_text.upper_bound(turn));
}

void handle_server_content(ReaderState& st, const Json& sc, Batch& out) {
  const bool complete = true_member(sc, "turnComplete");
  // What still comes of an interrupted answer before anything of the next one is dropped.
  const bool over = st.interrupted && answering(*st.turns).turn == *st.interrupted;
  auto* mt = object_member(sc, "modelTurn");
  auto* ot = object_member(sc, "outputTranscription");
  // The steps of one message run in a fixed order: the answer's parts, the user's words, the answer's
  // transcription, then its interruption or end.
  std::optional<TurnId> reply_turn;
  if ((mt || ot) && !over) {
    st.interrupted.reset();
    const auto now = answering(*st.turns);
    if (!now.dropped()) reply_turn = now.turn;
  }
  if (auto* parts = reply_turn && mt ? array_member(*mt, "parts") : nullptr) {
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      if (auto* t = string_member(part, "text")) {
        st.reply_text += t->get_ref<const std::string&>();
        out.events.push_back(VoiceEvent::AssistantTranscript{t->get<std::string>(), *reply_turn});
      }
      if (auto* inl = object_member(part, "inlineData")) {
        if (auto* data = string_member(*inl, "data")) {
          auto bytes = base64::decode(data->get_ref<const std::string&>());
          if (bytes) {
            out.events.push_back(VoiceEvent::Audio{make_bytes(std::move(*bytes)), *reply_turn});
          } else {
            logger()->warn("inlineData base64 decode failed: {}", bytes.error());
          }
        }
      }
    }
  }
  if (auto* it = object_member(sc, "inputTranscription")) {
    if (auto* t = string_member(*it, "text")) {
      std::optional<TurnId> turn;
      {
        const std::int64_t now = kit::clock()->steady_ms();
        std::lock_guard lock(st.turns->mu);
        const TurnId heard = st.turns->words_turn(now);
        if (!st.turns->taken_back.contains(heard)) turn = heard;
      }
      if (turn) {
        st.user_text[*turn] += t->get_ref<const std::string&>();
        out.events.push_back(VoiceEvent::UserTranscript{t->get<std::string>(), *turn, 0.0f, false});
      }
    }
  }
  if (auto* t = reply_turn && ot ? string_member(*ot, "text") : nullptr) {
    st.reply_text += t->get_ref<const std::string&>();
    out.events.push_back(VoiceEvent::AssistantTranscript{t->get<std::string>(), *reply_turn});
  }
  if (true_member(sc, "interrupted")) {
    if (over) {
      if (complete) st.interrupted.reset();
      return;
    }
    // The user spoke over the answer in flight; with turnComplete in the same message the turn ends there too.
    const auto ended = end_answer(*st.turns);
    std::string user;
    if (auto it = st.user_text.find(ended.turn); it != st.user_text.end()) user = std::move(it->second);
    if (!ended.hidden) {
      out.events.push_back(VoiceEvent::Interrupted{st.reply_text, ended.turn});
      // (A cut answer ends as the interruption it was.)
      if (complete && !ended.cut)
        out.events.push_back(VoiceEvent::TurnDone{std::move(user), {}, st.tool_calls, ended.turn});
    }
    forget_words_before(st, ended.turn);
    st.interrupted = complete ? std::nullopt : std::optional<TurnId>(ended.turn);
    st.reply_text.clear();
    st.tool_calls = 0;
    return;
  }
  if (!complete) return;
  if (std::exchange(st.interrupted, std::nullopt)) return;
  const auto ended = end_answer(*st.turns);
  std::string user;
  if (auto it = st.user_text.find(ended.turn); it != st.user_text.end()) user = std::move(it->second);
  forget_words_before(st, ended.turn);
  bool pending = false;
  {
    std::lock_guard lock(st.turns->mu);
    pending = st.turns->words_pending(ended.turn);
  }
  // A cut answer ends as the interruption it was; a taken-back one ends unseen.
  if (ended.cut && !ended.hidden) {
    out.events.push_back(VoiceEvent::Interrupted{st.reply_text, ended.turn});
  } else if (!ended.hidden) {
    out.events.push_back(VoiceEvent::TurnDone{std::move(user), st.reply_text, st.tool_calls, ended.turn, pending});
  }
  st.reply_text.clear();
  st.tool_calls = 0;
}

void handle_tool_call(ReaderState& st, const Json& tc, Batch& out) {
  auto* calls = array_member(tc, "functionCalls");
  if (!calls) return;
  const auto now = answering(*st.turns);
  if (st.interrupted != now.turn) st.interrupted.reset();
  const TurnId turn = now.turn;
  for (const auto& call : *calls) {
    auto* n = string_member(call, "name");
    std::string name = n ? n->get<std::string>() : std::string();
    auto* i = string_member(call, "id");
    std::string id = i ? i->get<std::string>() : name;
    Json args = nullptr;
    if (call.is_object()) {
      if (auto it = call.find("args"); it != call.end()) args = *it;
    }
    st.pending->set(id, name);
    logger()->info("tool_call name={} call_id={}", name, id);
    if (now.hidden) {
      out.declined.push_back(std::move(id));
      continue;
    }
    ++st.tool_calls;
    out.events.push_back(VoiceEvent::ToolCall{std::move(id), std::move(name), std::move(args), turn});
  }
}

void handle_cancellation(ReaderState& st, const Json& c) {
  if (auto* ids = array_member(c, "ids")) {
    for (const auto& id : *ids) {
      if (id.is_string()) st.pending->remove(id.get<std::string>());
    }
  }
  logger()->debug("toolCallCancellation");
}

// Handles one server message by the first handled top-level key it has.
Batch handle_message(ReaderState& st, std::string_view text) {
  Batch out;
  Json msg = bounded_json::parse_or_discarded(text);
  if (msg.is_discarded()) return out;
  if (msg.is_object() && msg.contains("setupComplete")) {
    st.answer({});
    logger()->debug("setupComplete");
  } else if (msg.is_object() && msg.contains("serverContent")) {
    if (auto* sc = object_member(msg, "serverContent")) handle_server_content(st, *sc, out);
  } else if (msg.is_object() && msg.contains("toolCall")) {
    if (auto* tc = object_member(msg, "toolCall")) handle_tool_call(st, *tc, out);
  } else if (msg.is_object() && msg.contains("toolCallCancellation")) {
    handle_cancellation(st, msg["toolCallCancellation"]);
  } else if (msg.is_object() && msg.contains("goAway")) {
    auto* tl = string_member(msg["goAway"], "timeLeft");
    std::string left = tl ? tl->get<std::string>() : "?";
    logger()->warn("goAway — timeLeft={}", left);
    out.events.push_back(VoiceEvent::GoAway{parse_time_left(left)});
  } else {
    logger()->debug("unhandled server message: {}", text::char_prefix(text, 120));
  }
  return out;
}

// The result a call of an answer the user cut off gets: the model's turn waits for the result of every call.
Json declined_result() { return {{"ok", false}, {"error", "cancelled: the user stopped this answer"}}; }

std::string send_error(std::string_view step, const std::string& err) { return fmt::format("{}: {}", step, err); }

class GeminiLiveSession final : public VoiceSession {
 public:
  GeminiLiveSession(std::shared_ptr<ws::Socket> writer, std::shared_ptr<EventQueue> events,
                    std::shared_ptr<Turns> turns, std::shared_ptr<PendingCalls> pending,
                    std::shared_ptr<ws::DoneSignal> reader_done)
      : writer_(std::move(writer)),
        events_(std::move(events)),
        turns_(std::move(turns)),
        pending_(std::move(pending)),
        reader_done_(std::move(reader_done)) {}

  // The receiver goes with the session: the reader then drops its events and keeps reading until its end.
  ~GeminiLiveSession() override { events_->close(); }

  kit::Task<VoiceStatus> send_audio(Bytes pcm) override {
    if (!pcm || pcm->empty()) co_return VoiceStatus{};
    auto msg = audio_message(*pcm);
    auto guard = co_await writer_->lock();
    bool opening = false;
    {
      // A spoken turn is born with its first audio: the service's transcriptions of it carry it from then on.
      std::lock_guard lock(turns_->mu);
      if (!turns_->activity) {
        opening = true;
        turns_->activity = ++turns_->last;
        turns_->spoken.push_back(Turns::Spoken{*turns_->activity, kit::clock()->steady_ms(), std::nullopt});
      }
    }
    if (opening) {
      auto r = co_await writer_->write_text(activity_start_message());
      if (!r) {
        // No activity opened: the next frame tries again, as a turn of its own.
        std::lock_guard lock(turns_->mu);
        std::erase_if(turns_->spoken, [&](const Turns::Spoken& s) { return s.turn == *turns_->activity; });
        turns_->activity.reset();
        co_return std::unexpected(VoiceError::transport(send_error("activityStart", r.error())));
      }
    }
    auto r = co_await writer_->write_text(std::move(msg));
    if (!r) co_return std::unexpected(VoiceError::transport(send_error("push_audio", r.error())));
    co_return VoiceStatus{};
  }

  kit::Task<TurnStatus> send_user_text(std::string text) override {
    auto guard = co_await writer_->lock();
    TurnId turn = 0;
    {
      // Due before the words go out: the answer may be read before the write returns.
      std::lock_guard lock(turns_->mu);
      turn = ++turns_->last;
      turns_->due.push_back(turn);
    }
    auto r = co_await writer_->write_text(client_content_message(text, true));
    if (!r) {
      forget(turn);
      co_return std::unexpected(VoiceError::transport(send_error("send clientContent", r.error())));
    }
    co_return turn;
  }

  kit::Task<VoiceStatus> send_tool_result(std::string call_id, Json result) override {
    auto name = pending_->find(call_id);
    auto r = co_await write_one(tool_response_message(call_id, name, result));
    if (!r) co_return std::unexpected(VoiceError::transport(send_error("send toolResponse", r.error())));
    co_return VoiceStatus{};
  }

  kit::Task<VoiceStatus> decline_tool_call(std::string call_id) override {
    co_return co_await send_tool_result(std::move(call_id), declined_result());
  }

  kit::Task<VoiceStatus> interrupt() override {
    logger()->debug("interrupt(): no WS message — Gemini interruption is server-driven");
    // The service goes on answering; what it still sends of the answers due now is dropped.
    std::lock_guard lock(turns_->mu);
    turns_->cut.insert(turns_->due.begin(), turns_->due.end());
    co_return VoiceStatus{};
  }

  kit::Task<VoiceStatus> add_context_text(std::string text) override {
    auto r = co_await write_one(client_content_message(text, false));
    if (!r) co_return std::unexpected(VoiceError::transport(send_error("push_context", r.error())));
    co_return VoiceStatus{};
  }

  kit::Task<TurnStatus> end_audio_turn() override {
    auto guard = co_await writer_->lock();
    auto turn = end_activity(false);
    auto r = co_await writer_->write_text(activity_end_message());
    if (!r) {
      forget(turn);
      co_return std::unexpected(VoiceError::transport(send_error("end_audio_turn", r.error())));
    }
    co_return turn;
  }

  // The service cannot forget what an activity heard: the activity is ended as a turn of its own, nothing of
  // which is delivered, and the next frame opens a fresh one.
  kit::Task<VoiceStatus> take_back_audio() override {
    auto guard = co_await writer_->lock();
    {
      std::lock_guard lock(turns_->mu);
      if (!turns_->activity) co_return VoiceStatus{};
    }
    auto turn = end_activity(true);
    auto r = co_await writer_->write_text(activity_end_message());
    if (!r) {
      forget(turn);
      co_return std::unexpected(VoiceError::transport(send_error("take_back_audio", r.error())));
    }
    co_return VoiceStatus{};
  }

  EventQueue& events() override { return *events_; }

  kit::Task<void> close() override {
    // Whatever is still queued is no longer wanted: the reader must not wait on a full queue meanwhile.
    events_->close();
    co_await writer_->close_and_wait(reader_done_, kCloseWaitMs);
    co_return;
  }

 private:
  kit::Task<std::expected<void, std::string>> write_one(std::string msg) {
    auto guard = co_await writer_->lock();
    co_return co_await writer_->write_text(std::move(msg));
  }

  // The open activity (or, without one, a new turn) becomes due, before its end goes out: the answer may be
  // read before the write returns.
  TurnId end_activity(bool taken_back) {
    std::lock_guard lock(turns_->mu);
    TurnId turn = 0;
    if (turns_->activity) {
      turn = *std::exchange(turns_->activity, std::nullopt);
    } else {
      turn = ++turns_->last;
    }
    turns_->due.push_back(turn);
    if (taken_back) turns_->taken_back.insert(turn);
    return turn;
  }

  // A turn whose asking did not go out is not answered.
  void forget(TurnId turn) {
    std::lock_guard lock(turns_->mu);
    std::erase(turns_->due, turn);
    turns_->taken_back.erase(turn);
  }

  std::shared_ptr<ws::Socket> writer_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<Turns> turns_;
  std::shared_ptr<PendingCalls> pending_;
  std::shared_ptr<ws::DoneSignal> reader_done_;
};

}  // namespace

TurnId Turns::words_turn(std::int64_t now_ms) {
  while (spoken.size() > 1) {
    const auto& done = spoken[0];
    const auto& next = spoken[1];
    const bool next_heard = now_ms - next.started_ms >= kSpeechLeadMs;
    const bool worded_before_next = done.first_words_ms && *done.first_words_ms <= next.started_ms;
    if (!next_heard && !worded_before_next) break;
    spoken.pop_front();
  }
  if (spoken.empty()) return last;  // no turn was spoken: the newest, as the service counts them
  auto& heard = spoken.front();
  if (!heard.first_words_ms) heard.first_words_ms = now_ms;
  return heard.turn;
}

bool Turns::words_pending(TurnId turn) const {
  return std::any_of(spoken.begin(), spoken.end(),
                     [&](const Spoken& s) { return s.turn == turn && !s.first_words_ms; });
}

void PendingCalls::set(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu);
  names[id] = name;
}
void PendingCalls::remove(const std::string& id) {
  std::lock_guard lock(mu);
  names.erase(id);
}
std::optional<std::string> PendingCalls::find(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = names.find(id);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> endpoint_from_environment() {
  if (const char* v = std::getenv(std::string(kEndpointEnv).c_str()); v && text::is_valid_utf8(v)) return v;
  return std::nullopt;
}

std::string endpoint() { return endpoint_from_environment().value_or(std::string(kPublicEndpoint)); }

std::string address(std::string_view endpoint, std::string_view credential) {
  std::string ep(endpoint);
  if (credential.size() >= kEphemeralTokenPrefix.size() && credential.starts_with(kEphemeralTokenPrefix)) {
    replace_all(ep, ".v1beta.", ".v1alpha.");
    replace_all(ep, "BidiGenerateContent", "BidiGenerateContentConstrained");
    std::string token(credential);
    replace_all(token, "/", "%2F");
    return ep + "?access_token=" + token;
  }
  // A query value: a "#", "&", "+" or "/" in the key must reach the service as part of it.
  return ep + "?key=" + boost::urls::encode(credential, boost::urls::unreserved_chars);
}

std::string setup_message(std::string_view model, std::string_view voice, std::string_view instructions,
                          const std::vector<tools::ToolSpec>& specs) {
  Json setup = {
      {"model", "models/" + std::string(model)},
      {"generationConfig",
       {{"responseModalities", Json::array({"AUDIO"})},
        {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", std::string(voice)}}}}}}}}},
      {"systemInstruction", {{"parts", Json::array({Json{{"text", std::string(instructions)}}})}}},
      {"inputAudioTranscription", Json::object()},
      {"outputAudioTranscription", Json::object()},
      {"realtimeInputConfig", {{"automaticActivityDetection", {{"disabled", true}}}}},
  };
  if (!specs.empty()) {
    Json decls = Json::array();
    for (const auto& s : specs) decls.push_back(tools::gemini_schema::function_declaration(s));
    setup["tools"] = Json::array({Json{{"functionDeclarations", std::move(decls)}}});
  }
  return dump_compact(Json{{"setup", std::move(setup)}});
}

std::string activity_start_message() { return R"({"realtimeInput":{"activityStart":{}}})"; }
std::string activity_end_message() { return R"({"realtimeInput":{"activityEnd":{}}})"; }

std::string audio_message(std::span<const std::uint8_t> pcm16k) {
  // Hot path (every microphone frame): written by hand, in the key order the JSON writer would use.
  static constexpr std::string_view kHead = R"({"realtimeInput":{"audio":{"data":")";
  static constexpr std::string_view kTail = R"(","mimeType":"audio/pcm;rate=16000"}}})";
  std::string out;
  out.reserve(kHead.size() + (pcm16k.size() + 2) / 3 * 4 + kTail.size());
  out += kHead;
  base64::encode_into(pcm16k, out);
  out += kTail;
  return out;
}

std::string client_content_message(std::string_view text, bool turn_complete) {
  Json turns = Json::array({Json{{"role", "user"}, {"parts", Json::array({Json{{"text", std::string(text)}}})}}});
  return dump_compact(Json{{"clientContent", {{"turns", std::move(turns)}, {"turnComplete", turn_complete}}}});
}

std::string tool_response_message(std::string_view call_id, const std::optional<std::string>& name,
                                  const Json& result) {
  Json fr = {{"id", std::string(call_id)}, {"response", {{"result", result}}}};
  if (name) fr["name"] = *name;
  return dump_compact(Json{{"toolResponse", {{"functionResponses", Json::array({std::move(fr)})}}}});
}

namespace {

// Whether a decimal beyond a double's range lies below 1 in magnitude (it underflowed rather than overflowed):
// the power of ten of its leading digit plus its exponent is negative.
bool below_one(std::string_view num) {
  if (!num.empty() && (num.front() == '-' || num.front() == '+')) num.remove_prefix(1);
  const auto e = num.find_first_of("eE");
  const std::string_view mantissa = num.substr(0, e);
  const auto dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
  std::int64_t lead = 0;
  if (!whole.empty()) {
    lead = static_cast<std::int64_t>(whole.size()) - 1;
  } else {
    const auto nonzero = fraction.find_first_not_of('0');
    if (nonzero == std::string_view::npos) return true;
    lead = -static_cast<std::int64_t>(nonzero) - 1;
  }
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = num.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // Saturates: any exponent this large decides the outcome alone.
    for (char d : digits) exponent = std::min<std::int64_t>(exponent * 10 + (d - '0'), 1'000'000'000'000);
    if (negative) exponent = -exponent;
  }
  return lead + exponent < 0;
}

}  // namespace

std::optional<std::uint32_t> parse_time_left(std::string_view text) {
  while (!text.empty() && text.back() == 's') text.remove_suffix(1);
  std::string_view num = text;
  if (!num.empty() && num.front() == '+') {
    num.remove_prefix(1);
    if (!num.empty() && (num.front() == '+' || num.front() == '-')) return std::nullopt;
  }
  // The plain decimal forms and the words for infinity and not-a-number; nothing else around them.
  if (num.empty() || num.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double's range: a negative or vanishingly small value is no time left, a huge one the most.
    if (p != num.data() + num.size()) return std::nullopt;
    v = num.front() == '-' || below_one(num) ? 0.0 : 4294967295.0;
  } else if (ec != std::errc() || p != num.data() + num.size()) {
    return std::nullopt;
  }
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0, 4294967295.0);
  return static_cast<std::uint32_t>(std::round(v));
}

kit::Task<void> read_loop(std::shared_ptr<kit::Channel<VoiceStatus>> ready, std::shared_ptr<ws::Socket> socket,
                          std::shared_ptr<EventQueue> events, std::shared_ptr<Turns> turns,
                          std::shared_ptr<PendingCalls> pending, std::shared_ptr<ws::DoneSignal> done) {
  ReaderState st{std::move(ready), events, std::move(turns), std::move(pending), {}, {}, 0, {}};
  for (;;) {
    auto in = co_await socket->read();
    if (in.kind == ws::Incoming::Kind::End) break;
    if (in.kind == ws::Incoming::Kind::Error) {
      auto text = "ws read: " + in.data;
      st.answer(std::unexpected(VoiceError::transport(text)));
      TurnId last = 0;
      {
        std::lock_guard lock(st.turns->mu);
        last = st.turns->last;
      }
      // Built apart from the co_await: g++ 12 destroys aggregate temporaries of such an expression twice.
      VoiceEvent failed = VoiceEvent::Error{last, VoiceError::transport(text)};
      co_await events->send(std::move(failed));
      break;
    }
    if (in.kind == ws::Incoming::Kind::Close) {
      auto text = in.close ? fmt::format("ws closed by server: {} ({})", in.close->reason, in.close->code)
                           : std::string("ws closed by server with no frame");
      st.answer(std::unexpected(VoiceError::transport(text)));
      break;
    }
    auto batch = in.kind == ws::Incoming::Kind::Binary ? handle_message(st, text::utf8_lossy(in.data))
                                                        : handle_message(st, in.data);
    for (auto& id : batch.declined) {
      // A call of a taken-back turn: nobody else knows of it, and the model's turn waits for its result.
      auto name = st.pending->find(id);
      auto guard = co_await socket->lock();
      if (auto r = co_await socket->write_text(tool_response_message(id, name, declined_result())); !r)
        logger()->warn("send toolResponse of a taken-back turn: {}", r.error());
    }
    for (auto& ev : batch.events) co_await events->send(std::move(ev));  // a gone receiver drops the event
  }
  // Ending: an unanswered readiness wait sees the dropped signal, the receiver sees the queue closed.
  if (st.ready) st.ready->close();
  events->close();
  done->close();
  co_return;
}

kit::Task<ConnectResult> connect(const GeminiLiveAgent& agent, std::shared_ptr<tools::ToolRegistry> registry,
                                 std::string instructions, std::string session_context) {
  // Copies: the agent may go away while the connect is under way.
  const std::string api_key = agent.api_key, model = agent.model, voice_name = agent.voice;
  const auto token_source = agent.token_source;
  const auto tls = agent.tls;

  std::string credential;
  if (token_source) {
    auto token = co_await token_source->fetch();
    if (!token) co_return std::unexpected(VoiceError::config("broker token: " + token.error().text()));
    credential = std::move(*token);
  } else {
    if (text::is_blank(api_key)) {
      co_return std::unexpected(VoiceError::config(settings::missing_key_text(
          agent.settings_not_used, "gemini_api_key is empty — set [voice.gemini_live].api_key or the top-level "
                                   "gemini_api_key in ~/.ostrel/settings.toml")));
    }
    credential = api_key;
  }

  secrets::add(credential);  // the service may echo it (a Close reason, an error event)
  std::vector<ws::Header> no_headers;
  auto socket = co_await ws::Socket::connect(address(endpoint(), credential), std::move(no_headers), tls);
  if (!socket) {
    const bool request = socket.error().stage == ws::ConnectError::Stage::Request;
    // An address that does not parse is the user's setting: say which one.
    const std::string from = request && endpoint_from_environment() ? fmt::format("{}: ", kEndpointEnv) : "";
    const char* step = request ? "build ws request" : "connect ws";
    co_return std::unexpected(
        VoiceError::transport(fmt::format("{}: {}{}", step, from, mask_credential(socket.error().text, credential))));
  }
  auto sock = std::move(*socket);

  std::vector<tools::ToolSpec> specs;
  if (registry) specs = tools::list_specs(*registry);
  {
    auto guard = co_await sock->lock();
    auto r = co_await sock->write_text(
        setup_message(model, voice_name, instructions_text(instructions, session_context), specs));
    if (!r) {
      sock->cancel();
      co_return std::unexpected(VoiceError::transport("send setup: " + mask_credential(r.error(), credential)));
    }
  }

  auto turns = std::make_shared<Turns>();
  auto pending = std::make_shared<PendingCalls>();
  auto events = EventQueue::bounded(kEventQueueCapacity);
  auto ready = kit::Channel<VoiceStatus>::bounded(1);
  auto done = ws::make_done_signal();
  kit::spawn(read_loop(ready, sock, events, turns, pending, done));

  auto answer = co_await kit::with_timeout(ready->recv(), std::chrono::milliseconds(kSetupWaitMs));
  if (!answer) {
    // Nobody will read this session: cut it so that a silent service does not keep the reader forever.
    events->close();
    sock->cancel();
    co_return std::unexpected(VoiceError::transport("setupComplete not received within 8s"));
  }
  if (!answer->has_value()) {
    co_return std::unexpected(VoiceError::backend("voice pump dropped readiness signal before session ready"));
  }
  if (!answer->value()) co_return std::unexpected(answer->value().error());
  co_return std::make_shared<GeminiLiveSession>(sock, events, turns, pending, done);
}

}  // namespace ostrel::voice::realtime::gemini

namespace ostrel::voice {

kit::Task<ConnectResult> GeminiLiveAgent::connect(std::shared_ptr<tools::ToolRegistry> registry,
                                                  std::string instructions, std::string session_context) {
  co_return co_await realtime::gemini::connect(*this, std::move(registry), std::move(instructions),
                                               std::move(session_context));
}

}  // namespace ostrel::voice
