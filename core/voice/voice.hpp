#pragma once
// The voice session contract: one streaming session with a realtime speech service behind one interface,
// one event stream and one error type, whichever provider holds the session.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"
#include "core/voice/ws.hpp"

namespace ostrel::settings {
struct CoreSettings;
}
namespace ostrel::tools {
class ToolRegistry;
}
namespace ostrel::account {
// Defined in core/account.hpp; include it to await `RealtimeTokenSource::fetch`.
class BrokerError;
}  // namespace ostrel::account

namespace ostrel::voice {

using Json = nlohmann::json;

// A shared, immutable byte buffer: microphone frames going up, answer audio coming down
// (16-bit little-endian mono PCM).
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
inline Bytes make_bytes(std::vector<std::uint8_t> v) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
}

class VoiceError {
 public:
  enum class Kind { Transport, Protocol, Config, Backend, Cancelled, Io };

  static VoiceError transport(std::string m) { return {Kind::Transport, std::move(m), {}}; }
  static VoiceError protocol(std::string m) { return {Kind::Protocol, std::move(m), {}}; }
  static VoiceError config(std::string m) { return {Kind::Config, std::move(m), {}}; }
  static VoiceError backend(std::string m) { return {Kind::Backend, std::move(m), {}}; }
  static VoiceError cancelled() { return {Kind::Cancelled, {}, {}}; }
  static VoiceError io(std::error_code ec) { return {Kind::Io, ec.message(), ec}; }

  Kind kind() const { return kind_; }
  // The carried text (for Io the system's text of the error; empty for Cancelled).
  const std::string& message() const { return message_; }
  std::error_code io_error() const { return ec_; }
  // "transport: {}", "protocol: {}", "config: {}", "backend: {}", "cancelled", "io: {}".
  std::string text() const;

  bool operator==(const VoiceError& o) const { return kind_ == o.kind_ && message_ == o.message_; }

 private:
  VoiceError(Kind k, std::string m, std::error_code ec) : kind_(k), message_(std::move(m)), ec_(ec) {}
  Kind kind_;
  std::string message_;
  std::error_code ec_;
};

using VoiceStatus = std::expected<void, VoiceError>;

// A turn's identity within its session: the session gives it where the turn is born (a spoken turn when its
// audio starts going out, a typed one when it is sent) and stamps it on every event of that turn, whenever the
// event comes. Ids grow with each turn and are never reused within a session; a new session starts again.
using TurnId = std::uint64_t;
// The turn an operation started or ended, or why it failed.
using TurnStatus = std::expected<TurnId, VoiceError>;

// What a session delivers. Every variant but GoAway carries the id of the turn it belongs to.
struct VoiceEvent {
  struct UserTranscript {
    std::string text;
    std::uint64_t turn = 0;
    float confidence = 0.0f;
    bool is_final = false;
  };
  struct SpeechStarted {
    std::uint64_t turn = 0;
  };
  struct AssistantTranscript {
    std::string text;
    std::uint64_t turn = 0;
  };
  struct Audio {
    Bytes audio;  // 16-bit little-endian mono PCM at 24000 Hz
    std::uint64_t turn = 0;
  };
  struct ToolCall {
    std::string call_id;
    std::string name;  // wire form, as the model wrote it
    Json args;
    std::uint64_t turn = 0;
  };
  struct TurnDone {
    std::string user_text;
    std::string reply_text;
    std::uint32_t tool_calls = 0;
    std::uint64_t turn = 0;
    // The turn was spoken and the service may still send its words (as UserTranscript events of this turn).
    bool words_pending = false;
  };
  struct Interrupted {
    std::string reply_text;
    std::uint64_t turn = 0;
  };
  struct Error {
    std::uint64_t turn = 0;
    VoiceError error;
  };
  struct GoAway {
    std::optional<std::uint32_t> time_left_secs;
  };

  using Variant = std::variant<UserTranscript, SpeechStarted, AssistantTranscript, Audio, ToolCall, TurnDone,
                               Interrupted, Error, GoAway>;
  Variant value;

  template <class T>
  VoiceEvent(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose, events are built from variants

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(value);
  }
  // The turn the event belongs to; none for GoAway.
  std::optional<std::uint64_t> turn() const;
  // A short name of the variant ("UserTranscript", "ToolCall", ...), for logs and test messages.
  const char* kind_name() const;
};

// The session's event queue: bounded to kEventQueueCapacity, the reader waits while it is full, and it
// reports closed (recv yields nothing) only after every queued event was taken.
inline constexpr std::size_t kEventQueueCapacity = 64;
using EventQueue = kit::Channel<VoiceEvent>;

// One open realtime session. The operations may be called from several tasks; each sending operation
// writes all of its messages as one uninterrupted group.
class VoiceSession {
 public:
  virtual ~VoiceSession() = default;
  // One frame of 16-bit little-endian mono PCM at the agent's input rate.
  virtual kit::Task<VoiceStatus> send_audio(Bytes pcm) = 0;
  // The user's words as text; starts a new turn, whose id it returns.
  virtual kit::Task<TurnStatus> send_user_text(std::string text) = 0;
  virtual kit::Task<VoiceStatus> send_tool_result(std::string call_id, Json result) = 0;
  // Cuts the answers in flight and those asked for and not begun: what still comes of them carries their turns,
  // and each ends with an Interrupted event.
  virtual kit::Task<VoiceStatus> interrupt() = 0;
  // A call of an answer the user cut off, which is not run: answered as cancelled where the service waits for
  // every call's result, left alone where the cut answer expects none.
  virtual kit::Task<VoiceStatus> decline_tool_call(std::string call_id) = 0;
  // Context for the conversation without asking for an answer.
  virtual kit::Task<VoiceStatus> add_context_text(std::string text) = 0;
  // Ends the user's spoken turn and asks for the answer; returns the turn's id.
  virtual kit::Task<TurnStatus> end_audio_turn() = 0;
  // Takes back the audio sent since the spoken turn last ended (a press that turned out to be no question):
  // the service neither answers it nor hears it with the next turn, and no event of it is delivered. Nothing
  // when no such audio went out.
  virtual kit::Task<VoiceStatus> take_back_audio() = 0;
  // The receiver of the session's events.
  virtual EventQueue& events() = 0;
  // Tells the service the session ends and lets the reader finish (bounded: after kCloseWaitMs the socket
  // is cut). Never fails; the session takes no operation afterwards and is only to be released.
  virtual kit::Task<void> close() = 0;
};

// How long close() waits for the service's closing reply before it cuts the connection.
inline constexpr std::int64_t kCloseWaitMs = 3000;

struct VoiceAgentConfig {
  std::optional<std::uint64_t> max_session_secs;
  bool needs_16k_input = false;
  bool operator==(const VoiceAgentConfig&) const = default;
};

// The source of short-lived session credentials (the hosted broker). Each fetch is a fresh request.
class RealtimeTokenSource {
 public:
  virtual ~RealtimeTokenSource() = default;
  virtual kit::Task<std::expected<std::string, account::BrokerError>> fetch() = 0;
};

using ConnectResult = std::expected<std::shared_ptr<VoiceSession>, VoiceError>;

// A configured provider that opens sessions. Built by build_voice_agent, shared for the driver's whole run.
class VoiceAgent {
 public:
  virtual ~VoiceAgent() = default;
  virtual VoiceAgentConfig config() const = 0;
  // Opens a session; it is ready (the service confirmed the set-up, the reader runs) when returned.
  virtual kit::Task<ConnectResult> connect(std::shared_ptr<tools::ToolRegistry> registry, std::string instructions,
                                           std::string session_context) = 0;
};

class GeminiLiveAgent final : public VoiceAgent {
 public:
  VoiceAgentConfig config_{900, true};
  std::string api_key;
  std::string model;
  std::string voice;
  std::shared_ptr<RealtimeTokenSource> token_source;
  std::string settings_not_used;  // the settings' `not_used`: why the key may be missing
  // Extra trust anchors for the service's TLS certificate; only tests set it (the system store is always used).
  ws::TlsOptions tls;

  VoiceAgentConfig config() const override { return config_; }
  kit::Task<ConnectResult> connect(std::shared_ptr<tools::ToolRegistry> registry, std::string instructions,
                                   std::string session_context) override;  // core/voice/realtime/gemini.cpp
};

class OpenAIRealtimeAgent final : public VoiceAgent {
 public:
  VoiceAgentConfig config_{std::nullopt, false};
  std::string api_key;
  std::string voice;
  std::string reasoning_effort;
  std::vector<std::string> modalities;  // exactly one: "audio" or "text"
  std::shared_ptr<RealtimeTokenSource> token_source;
  std::string settings_not_used;
  ws::TlsOptions tls;

  VoiceAgentConfig config() const override { return config_; }
  kit::Task<ConnectResult> connect(std::shared_ptr<tools::ToolRegistry> registry, std::string instructions,
                                   std::string session_context) override;  // core/voice/realtime/openai.cpp
};

// Picks and builds the agent from [voice].kind and chooses its credentials; opens no connection.
// `spoken_answers` selects "audio" (set) or "text" for the OpenAI agent; the Gemini agent ignores it.
// Fails only with VoiceError::Config for an unknown kind.
std::expected<std::shared_ptr<VoiceAgent>, VoiceError> build_voice_agent(
    std::shared_ptr<const settings::CoreSettings> settings, bool spoken_answers);

// The text "unknown voice.kind = \"...\" — supported: \"openai_realtime\", \"gemini_live\"".
std::string unknown_kind_text(std::string_view kind);

// Replaces every form of `credential` that may appear in a library's error text (as stored, with "/"
// escaped as "%2F", fully percent-escaped) by "<redacted-key>". An empty credential replaces nothing.
std::string mask_credential(std::string text, std::string_view credential);

// The instructions text of a session: the persona alone, or persona, "\n\n## SESSION CONTEXT\n", context.
std::string instructions_text(std::string_view persona, std::string_view context);

// Compact JSON with keys in ascending byte order; bytes that are not UTF-8 are replaced, never thrown on.
std::string dump_compact(const Json& j);

}  // namespace ostrel::voice
