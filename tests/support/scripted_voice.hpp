#pragma once
// A voice session and agent of the test's own making: the session records every operation the program sends
// and fails the ones a test names; the agent hands out scripted sessions or open errors in turn.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/voice/voice.hpp"

namespace ostrel::testing {

class ScriptedSession : public voice::VoiceSession {
 public:
  // One operation as the program sent it. `op` is "audio", "user_text", "tool_result", "decline_tool_call",
  // "interrupt", "context", "end_audio_turn", "take_back_audio" or "close"; `text` holds the text, the call id (and result:
  // "{id} {json}"), or the audio bytes' count.
  struct Sent {
    std::string op;
    std::string text;
    bool operator==(const Sent&) const = default;
  };

  ScriptedSession();
  static std::shared_ptr<ScriptedSession> make() { return std::make_shared<ScriptedSession>(); }

  // Every later call of `op` fails with `error` (it is still recorded).
  void fail(const std::string& op, voice::VoiceError error);
  // Queues an event as the service would deliver it; false when the queue is full or closed.
  bool push(voice::VoiceEvent event);
  // The service ends the session: the event queue reports closed once drained.
  void end_events();

  std::vector<Sent> sent() const;
  // The operations only, in order.
  std::vector<std::string> ops() const;
  // The audio frames sent, as bytes.
  std::vector<std::vector<std::uint8_t>> audio() const;
  bool closed() const;

  kit::Task<voice::VoiceStatus> send_audio(voice::Bytes pcm) override;
  // Each asked turn gets the next id from 1, as a session gives them.
  kit::Task<voice::TurnStatus> send_user_text(std::string text) override;
  kit::Task<voice::VoiceStatus> send_tool_result(std::string call_id, voice::Json result) override;
  kit::Task<voice::VoiceStatus> interrupt() override;
  kit::Task<voice::VoiceStatus> decline_tool_call(std::string call_id) override;
  kit::Task<voice::VoiceStatus> add_context_text(std::string text) override;
  kit::Task<voice::TurnStatus> end_audio_turn() override;
  kit::Task<voice::VoiceStatus> take_back_audio() override;
  voice::EventQueue& events() override { return *events_; }
  kit::Task<void> close() override;

 private:
  voice::VoiceStatus record(std::string op, std::string text);
  voice::TurnStatus ask(std::string op, std::string text);
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<std::vector<std::uint8_t>> audio_;
  std::map<std::string, voice::VoiceError> failing_;
  bool closed_ = false;
  voice::TurnId last_turn_ = 0;
  std::shared_ptr<voice::EventQueue> events_;
};

class ScriptedAgent : public voice::VoiceAgent {
 public:
  explicit ScriptedAgent(voice::VoiceAgentConfig config = {}) : config_(config) {}
  static std::shared_ptr<ScriptedAgent> make(voice::VoiceAgentConfig config = {}) {
    return std::make_shared<ScriptedAgent>(config);
  }

  // The next connect yields this session, or this error. Without a script a connect makes a fresh session.
  void will_open(std::shared_ptr<ScriptedSession> session);
  void will_fail(voice::VoiceError error);

  // Every session handed out, oldest first, and the instructions each connect received.
  std::vector<std::shared_ptr<ScriptedSession>> sessions() const;
  std::size_t connects() const;
  std::vector<std::string> contexts() const;

  voice::VoiceAgentConfig config() const override { return config_; }
  kit::Task<voice::ConnectResult> connect(std::shared_ptr<tools::ToolRegistry> registry, std::string instructions,
                                          std::string session_context) override;

 private:
  voice::VoiceAgentConfig config_;
  mutable std::mutex mu_;
  std::deque<voice::ConnectResult> script_;
  std::vector<std::shared_ptr<ScriptedSession>> sessions_;
  std::vector<std::string> contexts_;
  std::size_t connects_ = 0;
};

}  // namespace ostrel::testing
