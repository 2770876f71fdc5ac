#include "core/voice/realtime/openai.hpp"

#include "core/tools/openai_schema.hpp"

namespace ostrel::voice::realtime::openai {
namespace {

// Compact text; user-supplied texts with broken UTF-8 are repaired instead of failing the send.
std::string write(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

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

std::string base64(std::span<const std::uint8_t> in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

std::string instructions_text(std::string_view persona, std::string_view context) {
  std::string out(persona);
  if (!context.empty()) {
    out += "\n\n## SESSION CONTEXT\n";
    out += context;
  }
  return out;
}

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
  return write({{"type", "session.update"}, {"session", std::move(session)}});
}

std::string audio_append_event(std::span<const std::uint8_t> pcm) {
  return write({{"type", "input_audio_buffer.append"}, {"audio", base64(pcm)}});
}

std::string user_text_event(std::string_view text) { return write(message_item("user", text)); }

std::string context_event(std::string_view text) { return write(message_item("system", text)); }

std::string tool_output_event(std::string_view call_id, std::string_view output) {
  Json item = {{"type", "function_call_output"}, {"call_id", call_id}, {"output", output}};
  return write({{"type", "conversation.item.create"}, {"item", std::move(item)}});
}

std::string bare_event(std::string_view type) { return write({{"type", type}}); }

}  // namespace ostrel::voice::realtime::openai
