#include "tests/support/voice_events.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/ws_server.hpp"

namespace ostrel::testing {

using voice::VoiceEvent;

std::string show(const VoiceEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, VoiceEvent::UserTranscript>) {
          return fmt::format("user[{}] {} conf={} final={}", v.turn, v.text, v.confidence, v.is_final);
        } else if constexpr (std::is_same_v<T, VoiceEvent::SpeechStarted>) {
          return fmt::format("speech[{}]", v.turn);
        } else if constexpr (std::is_same_v<T, VoiceEvent::AssistantTranscript>) {
          return fmt::format("reply[{}] {}", v.turn, v.text);
        } else if constexpr (std::is_same_v<T, VoiceEvent::Audio>) {
          return fmt::format("audio[{}] {} bytes", v.turn, v.audio ? v.audio->size() : 0);
        } else if constexpr (std::is_same_v<T, VoiceEvent::ToolCall>) {
          return fmt::format("call[{}] id={} name={} args={}", v.turn, v.call_id, v.name, v.args.dump());
        } else if constexpr (std::is_same_v<T, VoiceEvent::TurnDone>) {
          return fmt::format("done[{}] user={} reply={} calls={}", v.turn, v.user_text, v.reply_text, v.tool_calls);
        } else if constexpr (std::is_same_v<T, VoiceEvent::Interrupted>) {
          return fmt::format("interrupted[{}] {}", v.turn, v.reply_text);
        } else if constexpr (std::is_same_v<T, VoiceEvent::Error>) {
          return fmt::format("error[{}] {}", v.turn, v.error.text());
        } else {
          return v.time_left_secs ? fmt::format("goaway {}", *v.time_left_secs) : std::string("goaway none");
        }
      },
      e.value);
}

std::optional<VoiceEvent> next_event(voice::EventQueue& q) {
  auto deadline = std::chrono::steady_clock::now() + kPeerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto e = q.try_recv()) return e;
    if (q.finished()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "no event arrived";
  return std::nullopt;
}

}  // namespace ostrel::testing
