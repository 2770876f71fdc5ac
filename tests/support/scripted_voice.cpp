#include "tests/support/scripted_voice.hpp"

namespace ostrel::testing {

ScriptedSession::ScriptedSession() : events_(voice::EventQueue::bounded(voice::kEventQueueCapacity)) {}

void ScriptedSession::fail(const std::string& op, voice::VoiceError error) {
  std::lock_guard lock(mu_);
  failing_.insert_or_assign(op, std::move(error));
}

bool ScriptedSession::push(voice::VoiceEvent event) { return events_->offer(std::move(event)); }

void ScriptedSession::end_events() { events_->close(); }

std::vector<ScriptedSession::Sent> ScriptedSession::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<std::string> ScriptedSession::ops() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : sent_) out.push_back(s.op);
  return out;
}

std::vector<std::vector<std::uint8_t>> ScriptedSession::audio() const {
  std::lock_guard lock(mu_);
  return audio_;
}

bool ScriptedSession::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

voice::VoiceStatus ScriptedSession::record(std::string op, std::string text) {
  std::lock_guard lock(mu_);
  sent_.push_back({op, std::move(text)});
  if (auto f = failing_.find(op); f != failing_.end()) return std::unexpected(f->second);
  return {};
}

kit::Task<voice::VoiceStatus> ScriptedSession::send_audio(voice::Bytes pcm) {
  {
    std::lock_guard lock(mu_);
    audio_.push_back(pcm ? *pcm : std::vector<std::uint8_t>{});
  }
  co_return record("audio", std::to_string(pcm ? pcm->size() : 0));
}
voice::TurnStatus ScriptedSession::ask(std::string op, std::string text) {
  auto r = record(std::move(op), std::move(text));
  if (!r) return std::unexpected(r.error());
  std::lock_guard lock(mu_);
  return ++last_turn_;
}

kit::Task<voice::TurnStatus> ScriptedSession::send_user_text(std::string text) {
  co_return ask("user_text", std::move(text));
}
kit::Task<voice::VoiceStatus> ScriptedSession::send_tool_result(std::string call_id, voice::Json result) {
  co_return record("tool_result", call_id + " " + result.dump());
}
kit::Task<voice::VoiceStatus> ScriptedSession::interrupt() { co_return record("interrupt", ""); }

kit::Task<voice::VoiceStatus> ScriptedSession::decline_tool_call(std::string call_id) {
  co_return record("decline_tool_call", std::move(call_id));
}
kit::Task<voice::VoiceStatus> ScriptedSession::add_context_text(std::string text) {
  co_return record("context", std::move(text));
}
kit::Task<voice::TurnStatus> ScriptedSession::end_audio_turn() { co_return ask("end_audio_turn", ""); }
kit::Task<voice::VoiceStatus> ScriptedSession::take_back_audio() { co_return record("take_back_audio", ""); }
kit::Task<void> ScriptedSession::close() {
  (void)record("close", "");
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  events_->close();
  co_return;
}

void ScriptedAgent::will_open(std::shared_ptr<ScriptedSession> session) {
  std::lock_guard lock(mu_);
  script_.push_back(voice::ConnectResult(std::move(session)));
}

void ScriptedAgent::will_fail(voice::VoiceError error) {
  std::lock_guard lock(mu_);
  script_.push_back(std::unexpected(std::move(error)));
}

std::vector<std::shared_ptr<ScriptedSession>> ScriptedAgent::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::size_t ScriptedAgent::connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

std::vector<std::string> ScriptedAgent::contexts() const {
  std::lock_guard lock(mu_);
  return contexts_;
}

kit::Task<voice::ConnectResult> ScriptedAgent::connect(std::shared_ptr<tools::ToolRegistry>, std::string,
                                                       std::string session_context) {
  std::lock_guard lock(mu_);
  ++connects_;
  contexts_.push_back(std::move(session_context));
  voice::ConnectResult next = std::make_shared<ScriptedSession>();
  if (!script_.empty()) {
    next = std::move(script_.front());
    script_.pop_front();
  }
  if (next) sessions_.push_back(std::static_pointer_cast<ScriptedSession>(*next));
  co_return next;
}

}  // namespace ostrel::testing
