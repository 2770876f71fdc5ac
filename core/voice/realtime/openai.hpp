#pragma once
// The OpenAI realtime provider: the session's client events, its set-up, and the reading of server events
// into the common voice event stream.
#include <atomic>
#include <cstdint>
#include <deque>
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

// The responses of one session as the service runs them: it runs one at a time and refuses a response.create
// while one is active, so a user turn asked for over a running answer waits for that answer's response.done.
struct Responses {
  std::mutex mu;
  bool active = false;           // from its response.created to its response.done
  std::uint64_t turn = 0;        // the turn the active response answers
  std::deque<std::uint64_t> asked;  // turns of the response.create events sent and not yet answered
  bool cancelling = false;       // the active response was asked to stop
  bool owed = false;             // a response.create to send at the active response's end
  std::uint64_t owed_turn = 0;
};

// The reader's state across the server events of one session: the running transcripts of the turn, its
// tool-call count, and whether the current response called a tool or was cancelled.
class ServerEvents {
 public:
  struct Outcome {
    // How this event answers a connect that still waits for readiness (nothing: it does not answer).
    std::optional<VoiceStatus> readiness;
    std::vector<VoiceEvent> events;
    // The active response ended and a user turn waits for its answer: send response.create now.
    bool create = false;
  };

  // One text message of the service. `pending` is the session's count of requested responses, taken down
  // at each response.done; `turn` is read once, after the message parsed. With `responses`, a response's
  // events carry the turn it answers, and the response.create a user turn waits for is let go.
  Outcome on_text(std::string_view text, const std::atomic<std::uint64_t>& turn,
                  std::atomic<std::uint32_t>& pending, Responses* responses = nullptr);

 private:
  std::string user_;            // from transcription deltas
  std::string user_completed_;  // from completed transcriptions, used when no delta came
  std::string reply_;
  std::uint32_t tool_calls_ = 0;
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
