#include "core/voice/voice.hpp"

#include <fmt/format.h>

#include "core/account.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace ostrel::voice {

std::string VoiceError::text() const {
  switch (kind_) {
    case Kind::Transport: return fmt::format("transport: {}", message_);
    case Kind::Protocol: return fmt::format("protocol: {}", message_);
    case Kind::Config: return fmt::format("config: {}", message_);
    case Kind::Backend: return fmt::format("backend: {}", message_);
    case Kind::Cancelled: return "cancelled";
    case Kind::Io: return fmt::format("io: {}", message_);
  }
  return message_;
}

std::optional<std::uint64_t> VoiceEvent::turn() const {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint64_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, GoAway>) {
          return std::nullopt;
        } else {
          return e.turn;
        }
      },
      value);
}

const char* VoiceEvent::kind_name() const {
  static constexpr const char* kNames[] = {"UserTranscript", "SpeechStarted", "AssistantTranscript",
                                           "Audio",          "ToolCall",      "TurnDone",
                                           "Interrupted",    "Error",         "GoAway"};
  return kNames[value.index()];
}

std::string unknown_kind_text(std::string_view kind) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < kind.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(kind[i]);
    switch (c) {
      case '"': quoted += "\\\""; continue;
      case '\\': quoted += "\\\\"; continue;
      case '\n': quoted += "\\n"; continue;
      case '\r': quoted += "\\r"; continue;
      case '\t': quoted += "\\t"; continue;
      case '\0': quoted += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      quoted += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < kind.size() && static_cast<unsigned char>(kind[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(kind[i + 1]) <= 0x9f) {
      // C1 control characters (U+0080 to U+009F) are escaped as well.
      quoted += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(kind[i + 1]));
      ++i;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  quoted += '"';
  return fmt::format("unknown voice.kind = {} — supported: \"openai_realtime\", \"gemini_live\"", quoted);
}

std::string mask_credential(std::string text, std::string_view credential) {
  if (credential.empty()) return text;
  return secrets::replace_forms(std::move(text), secrets::forms_of(credential));
}

std::string instructions_text(std::string_view persona, std::string_view context) {
  if (context.empty()) return std::string(persona);
  std::string out(persona);
  out += "\n\n## SESSION CONTEXT\n";
  out += context;
  return out;
}

namespace {

// The provider table's key when it has a non-blank character, else the top-level key; copied as stored.
const std::string& pick_key(const std::string& table_key, const std::string& top_level_key) {
  return text::is_blank(table_key) ? top_level_key : table_key;
}

}  // namespace

std::expected<std::shared_ptr<VoiceAgent>, VoiceError> build_voice_agent(
    std::shared_ptr<const settings::CoreSettings> settings, bool spoken_answers) {
  const auto& s = *settings;
  auto hosted = [&] {
    if (auto client = account::hosted_client(s)) return std::shared_ptr<RealtimeTokenSource>(
        std::make_shared<account::HostedTokenSource>(std::move(client)));
    return std::shared_ptr<RealtimeTokenSource>();
  };
  if (s.voice.kind == "gemini_live") {
    auto agent = std::make_shared<GeminiLiveAgent>();
    const auto& g = s.voice.gemini_live;
    agent->api_key = pick_key(g.api_key, s.gemini_api_key);
    agent->model = g.model;
    agent->voice = g.voice;
    agent->token_source = hosted();
    agent->settings_not_used = s.not_used;
    return agent;
  }
  if (s.voice.kind == "openai_realtime") {
    auto agent = std::make_shared<OpenAIRealtimeAgent>();
    const auto& o = s.voice.openai_realtime;
    agent->api_key = pick_key(o.api_key, s.openai_api_key);
    agent->voice = o.voice;
    agent->reasoning_effort = o.reasoning_effort;
    agent->modalities = {spoken_answers ? "audio" : "text"};
    agent->token_source = hosted();
    agent->settings_not_used = s.not_used;
    return agent;
  }
  return std::unexpected(VoiceError::config(unknown_kind_text(s.voice.kind)));
}

std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace ostrel::voice
