#pragma once
// The OpenAI realtime provider: the session's client events, its set-up, and the reading of server events
// into the common voice event stream.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tool.hpp"
#include "core/voice/voice.hpp"

namespace ostrel::voice::realtime::openai {

// Replaces the service address (scheme, host and path) for tests and proxies; the model query is appended.
inline constexpr const char* kEndpointEnv = "OPENAI_REALTIME_ENDPOINT";
inline constexpr const char* kDefaultEndpoint = "wss://api.openai.com/v1/realtime";
inline constexpr const char* kModel = "gpt-realtime-2";
inline constexpr std::int64_t kReadyWaitMs = 8000;

// OPENAI_REALTIME_ENDPOINT when set to valid UTF-8 (also when empty).
std::optional<std::string> endpoint_from_environment();
// The address a session opens: the endpoint (or its override) and "?model=".
std::string address();

// What the `session.update` message is made of.
struct SessionSetup {
  std::string persona;
  std::string context;  // the session-start context; may be empty
  std::vector<std::string> modalities;
  std::string voice;
  std::string reasoning_effort;
  std::vector<tools::ToolSpec> tools;  // in the registry's order
};

// Client events as compact JSON texts (keys in ascending byte order). Texts that are not valid UTF-8 are sent
// with the bad bytes replaced by U+FFFD rather than failing the operation.
std::string session_update_event(const SessionSetup& setup);
std::string audio_append_event(std::span<const std::uint8_t> pcm);
std::string user_text_event(std::string_view text);
std::string context_event(std::string_view text);
// `output` is the tool result already written as JSON text.
std::string tool_output_event(std::string_view call_id, std::string_view output);
// Events that carry only their type: response.create, response.cancel, input_audio_buffer.commit/.clear.
std::string bare_event(std::string_view type);

// The one response of a session, as the service runs it: one at a time, a response.create refused while one is
// active. Every asking goes through here: a spoken turn, a typed one, a tool's result, and the reader's own
// asking at a response's end. Shared by the session's operations and its reader under `mu`.
struct Responses {
  enum class State {
    None,        // no response asked for or running
    Asked,       // a response.create went out; its response.created has not come
    Running,     // from its response.created to its response.done
    Cancelling,  // asked or running, and a response.cancel went out
  };
  std::mutex mu;
  State state = State::None;
  TurnId turn = 0;          // the turn the asked or running response answers
  std::string id;           // the running response's id, from its response.created
  // Turns whose response.create waits for the running response's end, oldest first.
  std::deque<TurnId> owed;
  TurnId last = 0;          // the last turn id given
  // Spoken turns committed whose item the service has not named yet (input_audio_buffer.committed), in order.
  std::deque<TurnId> commits;
  std::map<std::string, TurnId> items;      // input items by id: the turn they were spoken in
  std::map<std::string, TurnId> responses;  // responses seen, by id: the turn each answers
  std::map<std::string, TurnId> calls;      // tool calls by call id: the turn of the response that made them

  // Asks for a response to `turn` now (true: send response.create) or at the running response's end.
  bool ask(TurnId turn);
  // The running response ended (or the one asked for was refused): the next owed turn, whose response.create
  // is to be sent now.
  std::optional<TurnId> next();
};

// The reader's state across the server events of one session: each turn's words and its answer so far, and the
// cut answers held back until their words are in.
class ServerEvents {
 public:
  struct Outcome {
    // How this event answers a connect that still waits for readiness (nothing: it does not answer).
    std::optional<VoiceStatus> readiness;
    std::vector<VoiceEvent> events;
    // The running response ended and a turn waits for its answer: send response.create now.
    bool create = false;
  };

  // One text message of the service.
  Outcome on_text(std::string_view text, Responses& responses);

 private:
  struct Turn {
    std::string user;            // from transcription deltas
    std::string user_completed;  // from completed transcriptions, used when no delta came
    std::string reply;
    std::uint32_t tool_calls = 0;
    bool heard = true;           // its words are in (or none are coming)
    std::optional<VoiceEvent> end;  // its Interrupted, held until its words are in
    bool done = false;              // its TurnDone went out (before its words, when they were pending)
  };
  Turn& turn(TurnId id) { return turns_[id]; }
  void finish(TurnId id, Outcome& out);
  std::map<TurnId, Turn> turns_;
  bool had_tool_ = false;
  bool cancelled_ = false;
};

// Texts of the socket's ending for a connect still waiting: "ws closed by server: {reason} ({code})" or
// "ws closed by server with no frame".
std::string close_text(const std::optional<ws::CloseFrame>& frame);

// Checks the session's key (unless a token source is set) and connects.
kit::Task<ConnectResult> open_session(const OpenAIRealtimeAgent& agent, std::shared_ptr<tools::ToolRegistry> registry,
                                      std::string instructions, std::string session_context);

// Fetches the secret, opens the socket, sends `session.update`, starts the reader and waits for readiness.
kit::Task<ConnectResult> connect(const OpenAIRealtimeAgent& agent, std::shared_ptr<tools::ToolRegistry> registry,
                                 std::string instructions, std::string session_context);

}  // namespace ostrel::voice::realtime::openai
