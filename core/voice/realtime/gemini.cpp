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

// Bytes that are not UTF-8 become U+FFFD, one per maximal bad sequence start byte.
std::string lossy_utf8(std::string_view s) {
  if (text::is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len != 0 && i + len <= s.size() && text::is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

// The first `n` Unicode scalar values of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
  }
  return s.substr(0, i);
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
  std::shared_ptr<std::atomic<std::uint64_t>> turn;
  std::shared_ptr<PendingCalls> pending;
  std::shared_ptr<CutTurn> cut;
  std::shared_ptr<SpokeAt> spoke;
  std::string user_text;
  std::string reply_text;
  std::uint32_t tool_calls = 0;
  // Turn + 1 of an answer already ended by an interruption: what the service still sends of it is dropped, and
  // its turnComplete ends nothing more.
  std::uint64_t over = 0;
  // The turn of the answer the service is sending, from its first part to its turnComplete or interruption.
  // The user may end a new turn meanwhile: the rest of this answer is still this turn's.
  std::optional<std::uint64_t> answering;

  void answer(VoiceStatus status) {
    if (!ready) return;
    ready->offer(std::move(status));
    ready->close();
    ready.reset();
  }
};

// Events of one message, in order; sent after handling so that one message's events carry one turn.
using Batch = std::vector<VoiceEvent>;

// The answer ends once, as an interruption; nothing of its turn goes into the next one, and until its
// turnComplete the rest of it is dropped.
void end_interrupted(ReaderState& st, std::uint64_t turn, bool complete, Batch& out) {
  out.push_back(VoiceEvent::Interrupted{std::exchange(st.reply_text, {}), turn});
  st.user_text.clear();
  st.tool_calls = 0;
  st.answering.reset();
  std::uint64_t marked = turn + 1;
  st.cut->compare_exchange_strong(marked, 0);
  st.over = complete ? 0 : turn + 1;
}

// The turn an answer's part belongs to: the answer in flight keeps its own; a new one answers the turn now.
std::uint64_t answer_turn(ReaderState& st, std::uint64_t now) {
  if (!st.answering && st.over != now + 1) st.answering = now;
  return st.answering.value_or(now);
}

void handle_server_content(ReaderState& st, const Json& sc, std::uint64_t now, Batch& out) {
  const bool output = object_member(sc, "modelTurn") || object_member(sc, "outputTranscription");
  const bool interrupted = true_member(sc, "interrupted");
  // An interruption with no answer part seen is of the answer that was due when the user began to speak.
  const std::uint64_t turn = output               ? answer_turn(st, now)
                             : st.answering       ? *st.answering
                             : interrupted        ? std::min(st.spoke->load(), now)
                                                  : now;
  // The user cut this turn's answer off (or a later turn's, which ends it too): the rest of it is neither played
  // nor kept, while the user's own words still come through (a spoken stop, the next utterance).
  const bool cut = turn < st.cut->load();
  const bool dropped = cut || st.over == turn + 1;
  auto* mt = dropped ? nullptr : object_member(sc, "modelTurn");
  if (mt) {
    if (auto* parts = array_member(*mt, "parts")) {
      for (const auto& part : *parts) {
        if (!part.is_object()) continue;
        if (auto* t = string_member(part, "text")) {
          st.reply_text += t->get_ref<const std::string&>();
          out.push_back(VoiceEvent::AssistantTranscript{t->get<std::string>(), turn});
        }
        if (auto* inl = object_member(part, "inlineData")) {
          if (auto* data = string_member(*inl, "data")) {
            auto bytes = base64::decode(data->get_ref<const std::string&>());
            if (bytes) {
              out.push_back(VoiceEvent::Audio{make_bytes(std::move(*bytes)), turn});
            } else {
              logger()->warn("inlineData base64 decode failed: {}", bytes.error());
            }
          }
        }
      }
    }
  }
  if (auto* it = object_member(sc, "inputTranscription")) {
    if (auto* t = string_member(*it, "text")) {
      st.user_text += t->get_ref<const std::string&>();
      out.push_back(VoiceEvent::UserTranscript{t->get<std::string>(), now, 0.0f, false});
    }
  }
  if (auto* ot = dropped ? nullptr : object_member(sc, "outputTranscription")) {
    if (auto* t = string_member(*ot, "text")) {
      st.reply_text += t->get_ref<const std::string&>();
      out.push_back(VoiceEvent::AssistantTranscript{t->get<std::string>(), turn});
    }
  }
  const bool complete = true_member(sc, "turnComplete");
  if (dropped) {
    if (cut && (interrupted || complete)) end_interrupted(st, turn, complete, out);
    if (!cut && complete) st.over = 0;
    return;
  }
  if (interrupted) {
    end_interrupted(st, turn, complete, out);
    return;
  }
  if (complete) {
    st.answering.reset();
    out.push_back(VoiceEvent::TurnDone{std::exchange(st.user_text, {}), std::exchange(st.reply_text, {}),
                                       std::exchange(st.tool_calls, 0), turn});
  }
}

void handle_tool_call(ReaderState& st, const Json& tc, std::uint64_t now, Batch& out) {
  auto* calls = array_member(tc, "functionCalls");
  if (!calls) return;
  const std::uint64_t turn = answer_turn(st, now);
  for (const auto& call : *calls) {
    auto* n = string_member(call, "name");
    std::string name = n ? n->get<std::string>() : std::string();
    auto* i = string_member(call, "id");
    std::string id = i ? i->get<std::string>() : name;
    Json args = nullptr;
    if (call.is_object()) {
      if (auto it = call.find("args"); it != call.end()) args = *it;
    }
    ++st.tool_calls;
    st.pending->set(id, name);
    logger()->info("tool_call name={} call_id={}", name, id);
    out.push_back(VoiceEvent::ToolCall{std::move(id), std::move(name), std::move(args), turn});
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
  const std::uint64_t turn = st.turn->load();
  if (msg.is_object() && msg.contains("setupComplete")) {
    st.answer({});
    logger()->debug("setupComplete");
  } else if (msg.is_object() && msg.contains("serverContent")) {
    if (auto* sc = object_member(msg, "serverContent")) handle_server_content(st, *sc, turn, out);
  } else if (msg.is_object() && msg.contains("toolCall")) {
    if (auto* tc = object_member(msg, "toolCall")) handle_tool_call(st, *tc, turn, out);
  } else if (msg.is_object() && msg.contains("toolCallCancellation")) {
    handle_cancellation(st, msg["toolCallCancellation"]);
  } else if (msg.is_object() && msg.contains("goAway")) {
    auto* tl = string_member(msg["goAway"], "timeLeft");
    std::string left = tl ? tl->get<std::string>() : "?";
    logger()->warn("goAway — timeLeft={}", left);
    out.push_back(VoiceEvent::GoAway{parse_time_left(left)});
  } else {
    logger()->debug("unhandled server message: {}", first_chars(text, 120));
  }
  return out;
}

std::string send_error(std::string_view step, const std::string& err) { return fmt::format("{}: {}", step, err); }

class GeminiLiveSession final : public VoiceSession {
 public:
  GeminiLiveSession(std::shared_ptr<ws::Socket> writer, std::shared_ptr<EventQueue> events,
                    std::shared_ptr<std::atomic<std::uint64_t>> turn, std::shared_ptr<PendingCalls> pending,
                    std::shared_ptr<CutTurn> cut, std::shared_ptr<SpokeAt> spoke,
                    std::shared_ptr<ws::DoneSignal> reader_done)
      : writer_(std::move(writer)),
        events_(std::move(events)),
        turn_(std::move(turn)),
        pending_(std::move(pending)),
        cut_(std::move(cut)),
        spoke_(std::move(spoke)),
        reader_done_(std::move(reader_done)) {}

  // The receiver goes with the session: the reader then drops its events and keeps reading until its end.
  ~GeminiLiveSession() override { events_->close(); }

  kit::Task<VoiceStatus> send_audio(Bytes pcm) override {
    if (!pcm || pcm->empty()) co_return VoiceStatus{};
    auto msg = audio_message(*pcm);
    auto guard = co_await writer_->lock();
    if (!activity_open_.load()) {
      spoke_->store(turn_->load());
      auto r = co_await writer_->write_text(activity_start_message());
      if (!r) co_return std::unexpected(VoiceError::transport(send_error("activityStart", r.error())));
      activity_open_.store(true);
    }
    auto r = co_await writer_->write_text(std::move(msg));
    if (!r) co_return std::unexpected(VoiceError::transport(send_error("push_audio", r.error())));
    co_return VoiceStatus{};
  }

  kit::Task<VoiceStatus> send_user_text(std::string text) override {
    // The turn advances before the words go out: the answer may be read before the write returns, and it
    // belongs to the new turn. A failed send takes the step back.
    turn_->fetch_add(1);
    auto r = co_await write_one(client_content_message(text, true));
    if (!r) {
      turn_->fetch_sub(1);
      co_return std::unexpected(VoiceError::transport(send_error("send clientContent", r.error())));
    }
    co_return VoiceStatus{};
  }

  kit::Task<VoiceStatus> send_tool_result(std::string call_id, Json result) override {
    auto name = pending_->find(call_id);
    auto r = co_await write_one(tool_response_message(call_id, name, result));
    if (!r) co_return std::unexpected(VoiceError::transport(send_error("send toolResponse", r.error())));
    co_return VoiceStatus{};
  }

  kit::Task<VoiceStatus> decline_tool_call(std::string call_id) override {
    // The model's turn waits for the result of every call it made.
    Json result = {{"ok", false}, {"error", "cancelled: the user stopped this answer"}};
    co_return co_await send_tool_result(std::move(call_id), std::move(result));
  }

  kit::Task<VoiceStatus> interrupt() override {
    logger()->debug("interrupt(): no WS message — Gemini interruption is server-driven");
    // The service goes on answering the current turn; what it still sends of that answer is dropped.
    cut_->store(turn_->load() + 1);
    co_return VoiceStatus{};
  }

  kit::Task<VoiceStatus> add_context_text(std::string text) override {
    auto r = co_await write_one(client_content_message(text, false));
    if (!r) co_return std::unexpected(VoiceError::transport(send_error("push_context", r.error())));
    co_return VoiceStatus{};
  }

  kit::Task<VoiceStatus> end_audio_turn() override {
    turn_->fetch_add(1);  // before the write, as for typed words
    auto r = co_await write_one(activity_end_message());
    if (!r) {
      turn_->fetch_sub(1);
      co_return std::unexpected(VoiceError::transport(send_error("end_audio_turn", r.error())));
    }
    activity_open_.store(false);
    co_return VoiceStatus{};
  }

  // The service cannot forget what an activity heard: the activity is ended as a turn of its own, whose
  // answer is cut before any of it arrives, and the next frame opens a fresh one.
  kit::Task<VoiceStatus> take_back_audio() override {
    auto guard = co_await writer_->lock();
    if (!activity_open_.load()) co_return VoiceStatus{};
    const std::uint64_t own = turn_->fetch_add(1) + 1;
    const std::uint64_t cut_before = cut_->exchange(own + 1);
    auto r = co_await writer_->write_text(activity_end_message());
    if (!r) {
      turn_->fetch_sub(1);
      cut_->store(cut_before);
      co_return std::unexpected(VoiceError::transport(send_error("take_back_audio", r.error())));
    }
    activity_open_.store(false);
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

  std::shared_ptr<ws::Socket> writer_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<std::atomic<std::uint64_t>> turn_;
  std::shared_ptr<PendingCalls> pending_;
  std::shared_ptr<CutTurn> cut_;
  std::shared_ptr<SpokeAt> spoke_;
  std::shared_ptr<ws::DoneSignal> reader_done_;
  std::atomic<bool> activity_open_{false};
};

}  // namespace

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

std::string endpoint() {
  if (const char* v = std::getenv(std::string(kEndpointEnv).c_str()); v && text::is_valid_utf8(v)) return v;
  return std::string(kPublicEndpoint);
}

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
                          std::shared_ptr<EventQueue> events, std::shared_ptr<std::atomic<std::uint64_t>> turn,
                          std::shared_ptr<PendingCalls> pending, std::shared_ptr<CutTurn> cut,
                          std::shared_ptr<SpokeAt> spoke, std::shared_ptr<ws::DoneSignal> done) {
  ReaderState st{std::move(ready), events, std::move(turn), std::move(pending), std::move(cut), std::move(spoke),
                 {}, {}, 0, 0, {}};
  for (;;) {
    auto in = co_await socket->read();
    if (in.kind == ws::Incoming::Kind::End) break;
    if (in.kind == ws::Incoming::Kind::Error) {
      auto text = "ws read: " + in.data;
      st.answer(std::unexpected(VoiceError::transport(text)));
      // Built apart from the co_await: g++ 12 destroys aggregate temporaries of such an expression twice.
      VoiceEvent failed = VoiceEvent::Error{st.turn->load(), VoiceError::transport(text)};
      co_await events->send(std::move(failed));
      break;
    }
    if (in.kind == ws::Incoming::Kind::Close) {
      auto text = in.close ? fmt::format("ws closed by server: {} ({})", in.close->reason, in.close->code)
                           : std::string("ws closed by server with no frame");
      st.answer(std::unexpected(VoiceError::transport(text)));
      break;
    }
    auto batch = in.kind == ws::Incoming::Kind::Binary ? handle_message(st, lossy_utf8(in.data))
                                                        : handle_message(st, in.data);
    for (auto& ev : batch) co_await events->send(std::move(ev));  // a gone receiver drops the event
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
    const char* step = socket.error().stage == ws::ConnectError::Stage::Request ? "build ws request" : "connect ws";
    co_return std::unexpected(
        VoiceError::transport(fmt::format("{}: {}", step, mask_credential(socket.error().text, credential))));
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

  auto turn = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto pending = std::make_shared<PendingCalls>();
  auto cut = std::make_shared<CutTurn>(0);
  auto spoke = std::make_shared<SpokeAt>(0);
  auto events = EventQueue::bounded(kEventQueueCapacity);
  auto ready = kit::Channel<VoiceStatus>::bounded(1);
  auto done = ws::make_done_signal();
  kit::spawn(read_loop(ready, sock, events, turn, pending, cut, spoke, done));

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
  co_return std::make_shared<GeminiLiveSession>(sock, events, turn, pending, cut, spoke, done);
}

}  // namespace ostrel::voice::realtime::gemini

namespace ostrel::voice {

kit::Task<ConnectResult> GeminiLiveAgent::connect(std::shared_ptr<tools::ToolRegistry> registry,
                                                  std::string instructions, std::string session_context) {
  co_return co_await realtime::gemini::connect(*this, std::move(registry), std::move(instructions),
                                               std::move(session_context));
}

}  // namespace ostrel::voice
