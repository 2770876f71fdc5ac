#include "core/context_layer/providers/conversation.hpp"

namespace ostrel::context_layer {

std::string_view speaker_label(Speaker s) {
  switch (s) {
    case Speaker::System: return "system";
    case Speaker::User: return "user";
    case Speaker::Assistant: return "you";
    case Speaker::Tool: return "tool";
  }
  return "system";
}

void ConversationBuffer::push(Speaker speaker, std::string text) {
  std::lock_guard lock(mu_);
  if (turns_.size() >= kCapacity) turns_.pop_front();
  turns_.push_back({std::move(text), speaker});
}

void ConversationBuffer::clear() {
  std::lock_guard lock(mu_);
  turns_.clear();
}

std::vector<ConversationTurn> ConversationBuffer::last(std::size_t n) const {
  std::lock_guard lock(mu_);
  const std::size_t skip = turns_.size() > n ? turns_.size() - n : 0;
  return {turns_.begin() + static_cast<std::ptrdiff_t>(skip), turns_.end()};
}

namespace conversation {

void push(ConversationBuffer& buffer, Speaker speaker, std::string text) { buffer.push(speaker, std::move(text)); }
void clear(ConversationBuffer& buffer) { buffer.clear(); }

RecentConversationProvider::RecentConversationProvider(std::shared_ptr<ConversationBuffer> buffer, std::size_t limit,
                                                       std::shared_ptr<const settings::CoreSettings> settings)
    : buffer_(std::move(buffer)), limit_(limit), settings_(std::move(settings)) {}

kit::Task<ContextSection> RecentConversationProvider::gather(bool) {
  auto turns = buffer_->last(limit_);
  if (turns.empty()) co_return ContextSection{"", name(), 0, 3};
  std::string body;
  body.reserve(256);
  for (const auto& t : turns) {
    body += speaker_label(t.speaker);
    body += ": ";
    body += t.text;
    body += '\n';
  }
  co_return ContextSection{std::move(body), name(), 2048, 3};
}

}  // namespace conversation
}  // namespace ostrel::context_layer
