#pragma once
// The Gemini live provider: the session's client messages, opening a session, and the reader task that turns
// the service's messages into voice events.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tool.hpp"
#include "core/voice/voice.hpp"
#include "core/voice/ws.hpp"

namespace ostrel::voice::realtime::gemini {

inline constexpr std::string_view kEndpointEnv = "GEMINI_LIVE_ENDPOINT";
inline constexpr std::string_view kPublicEndpoint =
    "wss://generativelanguage.googleapis.com/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
// The service names its short-lived tokens with this prefix.
inline constexpr std::string_view kEphemeralTokenPrefix = "auth_tokens/";
inline constexpr std::int64_t kSetupWaitMs = 8000;
inline constexpr const char* kLogTarget = "ostrel::voice::gemini";

// GEMINI_LIVE_ENDPOINT when set to valid UTF-8 (also when empty).
std::optional<std::string> endpoint_from_environment();
// That, else the public endpoint.
std::string endpoint();
// The WebSocket address for a credential: the constrained form with ?access_token= for a short-lived token,
// else ?key= with the key percent-encoded (all but ASCII letters, digits and "-._~").
std::string address(std::string_view endpoint, std::string_view credential);

// Client messages as compact JSON texts with keys in ascending byte order.
std::string setup_message(std::string_view model, std::string_view voice, std::string_view instructions,
                          const std::vector<tools::ToolSpec>& specs);
std::string activity_start_message();
std::string activity_end_message();
std::string audio_message(std::span<const std::uint8_t> pcm16k);
std::string client_content_message(std::string_view text, bool turn_complete);
// `name` is left out when the call id is not pending.
std::string tool_response_message(std::string_view call_id, const std::optional<std::string>& name,
                                  const Json& result);

// Seconds of a goAway's timeLeft text ("50s", "1.5s", ...): trailing "s" removed, a decimal number
// clamped to 0..4294967295 and rounded half away from zero; nothing when it does not parse.
std::optional<std::uint32_t> parse_time_left(std::string_view text);

// Call ids of the function calls the model made, with their names; cancelled ones are removed.
struct PendingCalls {
  std::mutex mu;
  std::map<std::string, std::string> names;
  void set(const std::string& id, const std::string& name);
  void remove(const std::string& id);
  std::optional<std::string> find(const std::string& id);
};

// The turns of one session, shared by its operations and its reader under `mu`. The service names no turn:
// it answers the turns in the order they were asked, each answer ending with its turnComplete (or an
// interruption), so an answer belongs to the oldest turn still due.
struct Turns {
  std::mutex mu;
  TurnId last = 0;                  // the last id given
  std::optional<TurnId> activity;   // the turn whose audio is going out (an activity is open)
  std::deque<TurnId> due;           // asked for and not yet answered to its end, oldest first
  std::set<TurnId> cut;             // answers the user cut off: what still comes of them is dropped
  std::set<TurnId> taken_back;      // turns nothing of which is delivered, their calls declined by the session
  // The spoken turns of the session whose words may still come, oldest first. The service's transcriptions
  // carry no turn and keep no order with its other messages, but it transcribes the turns in the order it heard
  // them, and a turn's words only once it has heard them. So words belong to the oldest turn still being
  // transcribed: a turn is done with once the next has sent kSpeechLeadMs of audio (enough to hold words of its
  // own), or once the next began after its words had started to come.
  struct Spoken {
    TurnId turn = 0;
    std::int64_t started_ms = 0;                 // when its audio began to go out (steady clock)
    std::optional<std::int64_t> first_words_ms;  // when its first words came
  };
  std::deque<Spoken> spoken;

  // The turn the next words of the user belong to (0 before any spoken turn); marks it worded. With `mu` held.
  TurnId words_turn(std::int64_t now_ms);
  // Whether a spoken turn has had no words yet (they may still come). With `mu` held.
  bool words_pending(TurnId turn) const;
};

// How much of a spoken turn's audio must have gone out before words can be of it rather than the turn before.
inline constexpr std::int64_t kSpeechLeadMs = 600;

// The reader task of a session; see read_loop in the .cpp. Public for the session and tests of its parts.
kit::Task<void> read_loop(std::shared_ptr<kit::Channel<VoiceStatus>> ready, std::shared_ptr<ws::Socket> socket,
                          std::shared_ptr<EventQueue> events, std::shared_ptr<Turns> turns,
                          std::shared_ptr<PendingCalls> pending, std::shared_ptr<ws::DoneSignal> done);

// Opens a session for the agent.
kit::Task<ConnectResult> connect(const GeminiLiveAgent& agent, std::shared_ptr<tools::ToolRegistry> registry,
                                 std::string instructions, std::string session_context);

}  // namespace ostrel::voice::realtime::gemini
