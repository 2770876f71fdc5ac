#pragma once
// The Gemini live provider: the session's client messages, opening a session, and the reader task that turns
// the service's messages into voice events.
#include <atomic>
#include <cstdint>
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
#include "core/voice/ws.hpp"

namespace ostrel::voice::realtime::gemini {

inline constexpr std::string_view kEndpointEnv = "GEMINI_LIVE_ENDPOINT";
inline constexpr std::string_view kPublicEndpoint =
    "wss://generativelanguage.googleapis.com/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
// The service names its short-lived tokens with this prefix.
inline constexpr std::string_view kEphemeralTokenPrefix = "auth_tokens/";
inline constexpr std::int64_t kSetupWaitMs = 8000;
inline constexpr const char* kLogTarget = "ostrel::voice::gemini";

// GEMINI_LIVE_ENDPOINT when set to valid UTF-8 (also when empty), else the public endpoint.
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

// One past the turns whose answers the user cut off (0: none). The service is never told, so the session marks
// them and the reader drops the rest of those answers until the service ends them.
using CutTurn = std::atomic<std::uint64_t>;

// The turn counter as it stood when the user last began to speak (activityStart): the service's interruption
// that this start brings about is of that turn's answer, however late it arrives.
using SpokeAt = std::atomic<std::uint64_t>;

// The reader task of a session; see read_loop in the .cpp. Public for the session and tests of its parts.
kit::Task<void> read_loop(std::shared_ptr<kit::Channel<VoiceStatus>> ready, std::shared_ptr<ws::Socket> socket,
                          std::shared_ptr<EventQueue> events, std::shared_ptr<std::atomic<std::uint64_t>> turn,
                          std::shared_ptr<PendingCalls> pending, std::shared_ptr<CutTurn> cut,
                          std::shared_ptr<SpokeAt> spoke, std::shared_ptr<ws::DoneSignal> done);

// Opens a session for the agent.
kit::Task<ConnectResult> connect(const GeminiLiveAgent& agent, std::shared_ptr<tools::ToolRegistry> registry,
                                 std::string instructions, std::string session_context);

}  // namespace ostrel::voice::realtime::gemini
