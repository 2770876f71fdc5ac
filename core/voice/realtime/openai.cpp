#include "core/voice/realtime/openai.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/account.hpp"
#include "core/bounded_json.hpp"
#include "core/settings.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "core/tools/openai_schema.hpp"
#include "core/tools/registry.hpp"
#include "core/voice/base64.hpp"

namespace ostrel::voice::realtime::openai {
namespace {

constexpr const char* kTarget = "ostrel::voice::openai";

std::shared_ptr<spdlog::logger> logger() { return log::get(kTarget); }

bool is_audio(std::string_view m) {
  constexpr std::string_view audio = "audio";
  if (m.size() != audio.size()) return false;
  for (std::size_t i = 0; i < m.size(); ++i) {
    char c = m[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != audio[i]) return false;
  }
  return true;
}

Json message_item(std::string_view role, std::string_view text) {
  Json part = {{"type", "input_text"}, {"text", text}};
  Json item = {{"type", "message"}, {"role", role}, {"content", Json::array({std::move(part)})}};
  return {{"type", "conversation.item.create"}, {"item", std::move(item)}};
}

std::string string_or(const Json& obj, const char* key, std::string fallback) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

const std::string* string_at(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return &it->get_ref<const std::string&>();
  return nullptr;
}

bool is_quiet(std::string_view type) {
  static constexpr std::string_view kQuiet[] = {
      "session.created",
      "conversation.item.created",
      "input_audio_buffer.speech_stopped",
      "response.output_item.added",
      "response.output_item.done",
      "response.content_part.added",
      "response.content_part.done",
      "response.output_text.done",
      "response.text.done",
      "response.output_audio.done",
      "response.audio.done",
      "response.output_audio_transcript.done",
      "response.audio_transcript.done",
      "response.function_call_arguments.delta",
      "rate_limits.updated",
  };
  for (auto q : kQuiet)
    if (q == type) return true;
  return false;
}

// A byte that may not stand in an HTTP header value: control bytes but tab, and DEL.
std::optional<std::size_t> bad_header_byte(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// The session

struct Shared {
  std::shared_ptr<EventQueue> events = EventQueue::bounded(kEventQueueCapacity);
  Responses responses;
};

kit::Task<void> read_loop(kit::Oneshot<VoiceStatus> ready, std::shared_ptr<ws::Socket> socket,
                          std::shared_ptr<Shared> shared, std::shared_ptr<ws::DoneSignal> done) {
  bool answered = false;
  auto answer = [&](VoiceStatus s) {
    if (answered) return;
    answered = true;
    ready.send(std::move(s));
  };
  ServerEvents state;
  for (;;) {
    ws::Incoming in = co_await socket->read();
    if (in.kind == ws::Incoming::Kind::End) break;
    if (in.kind == ws::Incoming::Kind::Error) {
      auto err = VoiceError::transport("ws read: " + in.data);
      answer(std::unexpected(err));
      TurnId last = 0;
      {
        std::lock_guard lock(shared->responses.mu);
        last = shared->responses.last;
      }
      // Built apart from the co_await: g++ 12 destroys aggregate temporaries of such an expression twice.
      VoiceEvent failed = VoiceEvent::Error{last, err};
      co_await shared->events->send(std::move(failed));
      break;
    }
    if (in.kind == ws::Incoming::Kind::Close) {
      answer(std::unexpected(VoiceError::transport(close_text(in.close))));
      break;
    }
    if (in.kind != ws::Incoming::Kind::Text) continue;
    auto outcome = state.on_text(in.data, shared->responses);
    if (outcome.readiness) answer(std::move(*outcome.readiness));
    if (outcome.create) {
      // The answer the user spoke over has ended; the turn asked for meanwhile gets its own now.
      auto guard = co_await socket->lock();
      if (auto sent = co_await socket->write_text(bare_event("response.create")); !sent) {
        logger()->warn("send response.create after the active response: {}", sent.error());
      }
    }
    // A send fails only when the session's receiver is gone; the event is then dropped and reading goes on.
    for (auto& e : outcome.events) co_await shared->events->send(std::move(e));
  }
  if (!answered) ready.close();  // the waiting connect sees the signal dropped
  shared->events->close();
  done->close();
}

class OpenAIRealtimeSession final : public VoiceSession {
 public:
  OpenAIRealtimeSession(std::shared_ptr<ws::Socket> socket, std::shared_ptr<Shared> shared,
                        std::shared_ptr<ws::DoneSignal> reader_done)
      : socket_(std::move(socket)), shared_(std::move(shared)), reader_done_(std::move(reader_done)) {}

  // Without a receiver the reader must not wait on a full queue; it goes on reading and drops events.
  ~OpenAIRealtimeSession() override { shared_->events->close(); }

  kit::Task<VoiceStatus> send_audio(Bytes pcm) override {
    if (!pcm || pcm->empty()) co_return VoiceStatus{};
    auto event = audio_append_event(*pcm);
    auto guard = co_await socket_->lock();
    co_return co_await send(event, "push_audio: ");
  }

  kit::Task<TurnStatus> send_user_text(std::string text) override {
    auto item = user_text_event(text);
    co_return co_await ask_for_response(std::move(item), "send user item: ", "send response.create: ",
                                        Asking::Turn);
  }

  kit::Task<VoiceStatus> send_tool_result(std::string call_id, Json result) override {
    std::string output;
    try {
      output = result.dump();
    } catch (const Json::exception& e) {
      co_return std::unexpected(VoiceError::protocol(fmt::format("serialize tool result: {}", e.what())));
    }
    auto item = tool_output_event(call_id, output);
    auto asked = co_await ask_for_response(std::move(item), "send tool output: ",
                                           "send response.create after tool: ", Asking::ToolResult, call_id);
    if (!asked) co_return std::unexpected(asked.error());
    co_return VoiceStatus{};
  }

  // The response was cancelled: its calls need no output, and an output would ask for a new response.
  kit::Task<VoiceStatus> decline_tool_call(std::string) override { co_return VoiceStatus{}; }

  kit::Task<VoiceStatus> interrupt() override {
    auto cancel = bare_event("response.cancel");
    auto clear = bare_event("input_audio_buffer.clear");
    auto guard = co_await socket_->lock();
    bool running = false;
    {
      // The turns that wait for the running answer's end are not answered either.
      auto& rs = shared_->responses;
      std::lock_guard lock(rs.mu);
      rs.owed.clear();
      running = rs.state == Responses::State::Asked || rs.state == Responses::State::Running;
      if (running) rs.state = Responses::State::Cancelling;
    }
    // The service refuses a cancel with nothing running; one asked for runs by the time the cancel is read.
    if (running) {
      if (auto r = co_await send(cancel, "send response.cancel: "); !r) co_return r;
    }
    co_return co_await send(clear, "send buffer.clear: ");
  }

  kit::Task<VoiceStatus> add_context_text(std::string text) override {
    auto event = context_event(text);
    auto guard = co_await socket_->lock();
    co_return co_await send(event, "push_context: ");
  }

  kit::Task<TurnStatus> end_audio_turn() override {
    co_return co_await ask_for_response(bare_event("input_audio_buffer.commit"), "send commit: ",
                                        "send response.create: ", Asking::SpokenTurn);
  }

  // Nothing of the buffer was committed, so no response asked for it: clearing it is all.
  kit::Task<VoiceStatus> take_back_audio() override {
    auto clear = bare_event("input_audio_buffer.clear");
    auto guard = co_await socket_->lock();
    co_return co_await send(clear, "send buffer.clear: ");
  }

  EventQueue& events() override { return *shared_->events; }

  kit::Task<void> close() override {
    // Whatever is still queued is no longer wanted: the reader must not wait on a full queue meanwhile.
    shared_->events->close();
    co_await socket_->close_and_wait(reader_done_, kCloseWaitMs);
  }

 private:
  kit::Task<VoiceStatus> send(const std::string& text, const char* what) {
    auto r = co_await socket_->write_text(text);
    if (!r) co_return std::unexpected(VoiceError::transport(what + r.error()));
    co_return VoiceStatus{};
  }

  // What a response is asked for: a new turn (spoken ones cut the answer in flight short) or a tool's result.
  enum class Asking { SpokenTurn, Turn, ToolResult };

  // The item, then response.create, under one hold of the writer lock; the response state moves before the
  // writes, since the service may answer (even finish the response) before a write returns, and moves back
  // when a write fails. With a response asked for or running, the create waits for its end (the service would
  // refuse it) and the reader sends it then; a spoken turn cancels that response.
  kit::Task<TurnStatus> ask_for_response(std::string first, const char* first_what, const char* create_what,
                                         Asking asking, const std::string& call_id = {}) {
    auto create = bare_event("response.create");
    auto cancel = bare_event("response.cancel");
    auto guard = co_await socket_->lock();
    auto& rs = shared_->responses;
    TurnId turn = 0;
    bool creates = false, cancels = false;
    {
      std::lock_guard lock(rs.mu);
      if (asking == Asking::ToolResult) {
        auto it = rs.calls.find(call_id);
        turn = it != rs.calls.end() ? it->second : rs.turn;
      } else {
        turn = ++rs.last;
      }
      const auto before = rs.state;
      creates = rs.ask(turn);
      cancels = asking == Asking::SpokenTurn &&
                (before == Responses::State::Asked || before == Responses::State::Running);
      if (cancels) rs.state = Responses::State::Cancelling;
      if (asking == Asking::SpokenTurn) rs.commits.push_back(turn);
    }
    auto r = co_await send(first, first_what);
    if (r && cancels) {
      auto cancelled = co_await send(cancel, "send response.cancel: ");
      r = std::move(cancelled);
    }
    if (r && creates) {
      auto created = co_await send(create, create_what);
      r = std::move(created);
    }
    if (!r) {
      std::lock_guard lock(rs.mu);
      std::erase(rs.owed, turn);
      std::erase(rs.commits, turn);
      if (creates && rs.state == Responses::State::Asked && rs.turn == turn) rs.state = Responses::State::None;
      co_return std::unexpected(r.error());
    }
    co_return turn;
  }

  std::shared_ptr<ws::Socket> socket_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ws::DoneSignal> reader_done_;
};

}  // namespace

std::optional<std::string> endpoint_from_environment() {
  if (const char* env = std::getenv(kEndpointEnv); env && text::is_valid_utf8(env)) return env;
  return std::nullopt;
}

std::string address() { return endpoint_from_environment().value_or(kDefaultEndpoint) + "?model=" + kModel; }

std::string session_update_event(const SessionSetup& setup) {
  Json tools = Json::array();
  for (const auto& spec : setup.tools) tools.push_back(tools::openai_schema::function_tool(spec));

  Json session = {
      {"type", "realtime"},
      {"output_modalities", setup.modalities},
      {"instructions", instructions_text(setup.persona, setup.context)},
      {"tools", std::move(tools)},
      {"tool_choice", "auto"},
      {"reasoning", {{"effort", setup.reasoning_effort}}},
  };
  bool audio = false;
  for (const auto& m : setup.modalities) audio = audio || is_audio(m);
  if (audio) {
    Json pcm = {{"type", "audio/pcm"}, {"rate", 24000}};
    session["audio"] = {
        {"input",
         {{"format", pcm},
          {"transcription", {{"model", "whisper-1"}, {"language", "en"}}},
          {"turn_detection", nullptr}}},
        {"output", {{"format", pcm}, {"voice", setup.voice}}},
    };
  }
  return dump_compact({{"type", "session.update"}, {"session", std::move(session)}});
}

std::string audio_append_event(std::span<const std::uint8_t> pcm) {
  return dump_compact({{"type", "input_audio_buffer.append"}, {"audio", base64::encode(pcm)}});
}

std::string user_text_event(std::string_view text) { return dump_compact(message_item("user", text)); }

std::string context_event(std::string_view text) { return dump_compact(message_item("system", text)); }

std::string tool_output_event(std::string_view call_id, std::string_view output) {
  Json item = {{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}};
  return dump_compact({{"type", "conversation.item.create"}, {"item", std::move(item)}});
}

std::string bare_event(std::string_view type) { return dump_compact({{"type", type}}); }

std::string close_text(const std::optional<ws::CloseFrame>& frame) {
  if (!frame) return "ws closed by server with no frame";
  return fmt::format("ws closed by server: {} ({})", frame->reason, frame->code);
}

bool Responses::ask(TurnId t) {
  if (state == State::None) {
    state = State::Asked;
    turn = t;
    id.clear();
    return true;
  }
  owed.push_back(t);
  return false;
}

std::optional<TurnId> Responses::next() {
  state = State::None;
  id.clear();
  if (owed.empty()) return std::nullopt;
  const TurnId t = owed.front();
  owed.pop_front();
  state = State::Asked;
  turn = t;
  return t;
}

namespace {

// The id of the response an event is of: response.id for response.created and response.done, response_id for
// the others.
std::string response_id(const Json& msg) {
  if (auto r = msg.find("response"); r != msg.end() && r->is_object()) return string_or(*r, "id", "");
  return string_or(msg, "response_id", "");
}

// The turn an event of a response belongs to: the one its response answers, else the one asked for.
TurnId turn_of_response(Responses& rs, const std::string& id) {
  if (auto it = rs.responses.find(id); !id.empty() && it != rs.responses.end()) return it->second;
  return rs.state == Responses::State::None ? rs.last : rs.turn;
}

// Whether an event names a response that this session never saw created: nothing of it is the current answer.
bool unknown_response(Responses& rs, const std::string& id) { return !id.empty() && !rs.responses.contains(id); }

// The turn an input item was spoken in.
TurnId turn_of_item(Responses& rs, const std::string& item) {
  if (auto it = rs.items.find(item); it != rs.items.end()) return it->second;
  return rs.commits.empty() ? rs.last : rs.commits.front();
}

}  // namespace

void ServerEvents::finish(TurnId id, Outcome& out) {
  auto it = turns_.find(id);
  if (it == turns_.end() || !it->second.heard) return;
  Turn& t = it->second;
  if (t.done) {
    // Its end went out already, its words pending: they are all in now.
    turns_.erase(it);
    return;
  }
  if (!t.end) return;
  out.events.emplace_back(std::move(*t.end));
  turns_.erase(it);
}

ServerEvents::Outcome ServerEvents::on_text(std::string_view text, Responses& rs) {
  Outcome out;
  Json msg = bounded_json::parse_or_discarded(text);
  if (msg.is_discarded()) return out;
  std::string type;
  if (msg.is_object()) type = string_or(msg, "type", "");
  auto log = logger();
  std::unique_lock lock(rs.mu);

  if (type == "session.updated") {
    out.readiness = VoiceStatus{};
    log->debug("session.updated");
  } else if (type == "error") {
    std::string kind;
    std::string code;
    std::string message = "(no message)";
    if (auto e = msg.find("error"); e != msg.end() && e->is_object()) {
      kind = string_or(*e, "type", "");
      code = string_or(*e, "code", "");
      message = string_or(*e, "message", message);
    }
    if (code == "response_cancel_not_active") {
      // The response ended just as the cancel went out: nothing was left to stop.
      log->debug("server error type={} code={} message={}", kind, code, message);
      return out;
    }
    if (code == "conversation_already_has_active_response" && rs.state != Responses::State::None) {
      // A response this session did not see start runs: the refused one is asked again at its end (unless it
      // was being cancelled already, when the cancel stops the one that runs).
      log->info("response.create met an active response; asking again at its end");
      if (rs.state == Responses::State::Asked) {
        rs.owed.push_front(rs.turn);
        rs.state = Responses::State::Running;
      }
      rs.id.clear();
      return out;
    }
    log->warn("server error type={} message={}", kind, message);
    out.readiness = std::unexpected(VoiceError::backend(kind.empty() ? message : kind + ": " + message));
    out.events.emplace_back(
        VoiceEvent::Error{rs.state == Responses::State::None ? rs.last : rs.turn, VoiceError::backend(message)});
  } else if (type == "input_audio_buffer.speech_started") {
    out.events.emplace_back(VoiceEvent::SpeechStarted{rs.last});
  } else if (type == "input_audio_buffer.committed") {
    if (!rs.commits.empty()) {
      const TurnId t = rs.commits.front();
      rs.commits.pop_front();
      rs.items[string_or(msg, "item_id", "")] = t;
      // Its words come beside its answer, perhaps after it: the turn ends once they are in.
      turn(t).heard = false;
    }
    log->debug("{}", type);
  } else if (type == "conversation.item.input_audio_transcription.delta") {
    if (auto d = string_at(msg, "delta")) {
      const TurnId t = turn_of_item(rs, string_or(msg, "item_id", ""));
      turn(t).user += *d;
      out.events.emplace_back(VoiceEvent::UserTranscript{*d, t, 0.0f, false});
    }
  } else if (type == "conversation.item.input_audio_transcription.completed" ||
             type == "conversation.item.input_audio_transcription.failed") {
    const TurnId t = turn_of_item(rs, string_or(msg, "item_id", ""));
    if (type.ends_with("completed")) {
      std::string transcript = string_or(msg, "transcript", "");
      // Kept apart from the deltas: it stands in for them only in a turn that had none.
      auto& completed = turn(t).user_completed;
      if (!transcript.empty()) {
        if (!completed.empty()) completed += ' ';
        completed += transcript;
      }
      out.events.emplace_back(VoiceEvent::UserTranscript{std::move(transcript), t, 1.0f, true});
    } else {
      log->warn("input transcription failed");
      // No words are coming: a turn whose end went out without them learns that they are in, and empty.
      if (auto it = turns_.find(t); it != turns_.end() && it->second.done)
        out.events.emplace_back(VoiceEvent::UserTranscript{{}, t, 1.0f, true});
    }
    // Items are transcribed in order: the turns before this one have their words too.
    std::vector<TurnId> ready;
    for (auto& [id, held] : turns_) {
      if (id > t) break;
      held.heard = true;
      ready.push_back(id);
    }
    for (auto id : ready) finish(id, out);
  } else if (type == "response.created") {
    const std::string id = response_id(msg);
    had_tool_ = false;
    cancelled_ = false;
    if (rs.state == Responses::State::Asked ||
        (rs.state == Responses::State::Cancelling && rs.id.empty())) {
      if (rs.state == Responses::State::Asked) rs.state = Responses::State::Running;
    } else {
      // A response nobody here asked for: it answers the newest turn.
      rs.state = Responses::State::Running;
      rs.turn = rs.last;
    }
    rs.id = id;
    rs.responses[id] = rs.turn;
    log->debug("response.created");
  } else if (type == "response.output_audio_transcript.delta" || type == "response.audio_transcript.delta" ||
             type == "response.output_text.delta" || type == "response.text.delta") {
    if (auto d = string_at(msg, "delta"); d && !unknown_response(rs, response_id(msg))) {
      const TurnId t = turn_of_response(rs, response_id(msg));
      turn(t).reply += *d;
      out.events.emplace_back(VoiceEvent::AssistantTranscript{*d, t});
    }
  } else if (type == "response.output_audio.delta" || type == "response.audio.delta") {
    if (auto d = string_at(msg, "delta"); d && unknown_response(rs, response_id(msg))) {
      log->debug("audio of a response never created: {}", response_id(msg));
    } else if (d) {
      auto bytes = base64::decode(*d);
      if (bytes) {
        out.events.emplace_back(VoiceEvent::Audio{make_bytes(std::move(*bytes)), turn_of_response(rs, response_id(msg))});
      } else {
        log->warn("audio.delta base64 decode failed: {}", bytes.error());
      }
    }
  } else if (type == "response.function_call_arguments.done") {
    const TurnId t = turn_of_response(rs, response_id(msg));
    std::string name = string_or(msg, "name", "");
    std::string call_id = string_or(msg, "call_id", "");
    Json args = Json::object();
    if (auto a = string_at(msg, "arguments")) {
      args = bounded_json::parse_or_discarded(*a);
      if (args.is_discarded()) args = nullptr;
    }
    ++turn(t).tool_calls;
    had_tool_ = true;
    rs.calls[call_id] = t;
    log->info("tool_call name={} call_id={}", name, call_id);
    out.events.emplace_back(VoiceEvent::ToolCall{std::move(call_id), std::move(name), std::move(args), t});
  } else if (type == "response.cancelled") {
    const TurnId t = turn_of_response(rs, response_id(msg));
    cancelled_ = true;
    turn(t).end = VoiceEvent::Interrupted{std::exchange(turn(t).reply, {}), t};
    finish(t, out);
  } else if (type == "response.done") {
    const std::string id = response_id(msg);
    // The response this session follows: the running one, or the one asked for, which may end unstarted (a
    // cancel that reached it first). Another one's end changes nothing.
    const bool known = !id.empty() && rs.responses.contains(id);
    const bool ours = rs.state != Responses::State::None && (id == rs.id || rs.id.empty());
    if (!ours && !known) {
      log->debug("response.done of a response not followed: {}", id);
      return out;
    }
    const TurnId t = known ? rs.responses.at(id) : rs.turn;
    if (ours) out.create = rs.next().has_value();
    const bool more = rs.state != Responses::State::None && rs.turn == t;
    bool cancelled = std::exchange(cancelled_, false);
    if (auto r = msg.find("response"); !cancelled && r != msg.end() && r->is_object() &&
                                       string_or(*r, "status", "") == "cancelled") {
      // The service ends a cancelled response with its response.done alone: the answer was cut.
      cancelled = true;
      turn(t).end = VoiceEvent::Interrupted{std::exchange(turn(t).reply, {}), t};
      finish(t, out);
    }
    const bool had_tool = std::exchange(had_tool_, false);
    log->debug("response.done — had_tool={} cancelled={}", had_tool, cancelled);
    if (!cancelled && !had_tool && !more) {
      // Its words come beside the answer, perhaps after it: the end says whether they are still to come.
      Turn& held = turn(t);
      std::string user = held.user.empty() ? std::exchange(held.user_completed, {}) : std::exchange(held.user, {});
      out.events.emplace_back(
          VoiceEvent::TurnDone{std::move(user), std::exchange(held.reply, {}), held.tool_calls, t, !held.heard});
      held.done = true;
      held.tool_calls = 0;
      finish(t, out);
    }
  } else if (is_quiet(type)) {
    log->debug("{}", type);
  } else {
    log->debug("unhandled event: {}", type);
  }
  return out;
}

kit::Task<ConnectResult> open_session(const OpenAIRealtimeAgent& agent, std::shared_ptr<tools::ToolRegistry> registry,
                                      std::string instructions, std::string session_context) {
  if (!agent.token_source && text::is_blank(agent.api_key)) {
    co_return std::unexpected(VoiceError::config(settings::missing_key_text(
        agent.settings_not_used, "openai_api_key is empty — set [voice.openai_realtime].api_key or the top-level "
                                 "openai_api_key in ~/.ostrel/settings.toml")));
  }
  co_return co_await connect(agent, std::move(registry), std::move(instructions), std::move(session_context));
}

kit::Task<ConnectResult> connect(const OpenAIRealtimeAgent& agent, std::shared_ptr<tools::ToolRegistry> registry,
                                 std::string instructions, std::string session_context) {
  // Copies: the agent may go away while the connect is under way.
  SessionSetup setup{std::move(instructions), std::move(session_context), agent.modalities, agent.voice,
                     agent.reasoning_effort, {}};
  const std::string api_key = agent.api_key;
  const auto token_source = agent.token_source;
  const auto tls = agent.tls;

  std::string secret;
  if (token_source) {
    auto token = co_await token_source->fetch();
    if (!token) co_return std::unexpected(VoiceError::config("broker token: " + token.error().text()));
    secret = std::move(*token);
  } else {
    secret = api_key;
  }

  secrets::add(secret);  // the service may echo it (a Close reason, an error event)
  const std::string auth = "Bearer " + secret;
  if (auto at = bad_header_byte(auth)) {
    co_return std::unexpected(
        VoiceError::config(fmt::format("auth header: invalid header value: control byte at offset {}", *at)));
  }

  std::vector<ws::Header> headers{{"authorization", auth}};
  auto opened = co_await ws::Socket::connect(address(), std::move(headers), tls);
  if (!opened) {
    const bool request = opened.error().stage == ws::ConnectError::Stage::Request;
    // An address that does not parse is the user's setting: say which one.
    const std::string from = request && endpoint_from_environment() ? fmt::format("{}: ", kEndpointEnv) : "";
    const char* step = request ? "build ws request" : "connect ws";
    co_return std::unexpected(
        VoiceError::transport(fmt::format("{}: {}{}", step, from, mask_credential(opened.error().text, secret))));
  }
  std::shared_ptr<ws::Socket> socket = std::move(*opened);

  // Taken now, after the socket is open: tools registered later reach the model at the next connect.
  if (registry) setup.tools = tools::list_specs(*registry);
  {
    auto event = session_update_event(setup);
    auto guard = co_await socket->lock();
    if (auto r = co_await socket->write_text(std::move(event)); !r) {
      socket->cancel();
      co_return std::unexpected(VoiceError::transport("send session.update: " + mask_credential(r.error(), secret)));
    }
  }

  auto shared = std::make_shared<Shared>();
  kit::Oneshot<VoiceStatus> ready;
  auto reader_done = ws::make_done_signal();
  kit::spawn(read_loop(ready, socket, shared, reader_done));

  auto waited = co_await kit::with_timeout(ready.recv(), std::chrono::milliseconds(kReadyWaitMs));
  std::optional<VoiceError> failure;
  if (!waited) {
    failure = VoiceError::transport("session.updated not received within 8s");
  } else if (!*waited) {
    failure = VoiceError::backend("voice pump dropped readiness signal before session ready");
  } else if (!**waited) {
    failure = (**waited).error();
  }
  if (failure) {
    // Nobody will use this session: cut it so that its reader does not hold a live connection open.
    shared->events->close();
    socket->cancel();
    co_return std::unexpected(std::move(*failure));
  }
  co_return std::make_shared<OpenAIRealtimeSession>(std::move(socket), std::move(shared), std::move(reader_done));
}

}  // namespace ostrel::voice::realtime::openai

namespace ostrel::voice {

kit::Task<ConnectResult> OpenAIRealtimeAgent::connect(std::shared_ptr<tools::ToolRegistry> registry,
                                                      std::string instructions, std::string session_context) {
  return realtime::openai::open_session(*this, std::move(registry), std::move(instructions),
                                        std::move(session_context));
}

}  // namespace ostrel::voice
