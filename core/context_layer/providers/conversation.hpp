#pragma once
// The last turns of the spoken conversation, and the provider that reminds each new session and each turn
// of them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context_layer/layer.hpp"
#include "core/settings.hpp"

namespace ostrel::context_layer {

enum class Speaker : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

// The label a speaker is rendered under ("system", "user", "you", "tool").
std::string_view speaker_label(Speaker s);

struct ConversationTurn {
  std::string text;
  Speaker speaker = Speaker::User;
  bool operator==(const ConversationTurn&) const = default;
};

// A lock-guarded ring of the newest turns, oldest first.
class ConversationBuffer {
 public:
  static constexpr std::size_t kCapacity = 16;
  static std::shared_ptr<ConversationBuffer> make() { return std::make_shared<ConversationBuffer>(); }

  void push(Speaker speaker, std::string text);
  void clear();
  // The newest `n` turns (all when fewer), oldest first.
  std::vector<ConversationTurn> last(std::size_t n) const;

 private:
  mutable std::mutex mu_;
  std::deque<ConversationTurn> turns_;
};

namespace conversation {

// Appends a turn; the oldest is removed once the buffer holds 16.
void push(ConversationBuffer& buffer, Speaker speaker, std::string text);
void clear(ConversationBuffer& buffer);

// "recent_conversation": the last 12 turns as "{label}: {text}" lines, never cut.
class RecentConversationProvider : public ContextProvider {
 public:
  static constexpr std::size_t kRenderLimit = 12;
  explicit RecentConversationProvider(std::shared_ptr<ConversationBuffer> buffer, std::size_t limit = kRenderLimit,
                                      std::shared_ptr<const settings::CoreSettings> settings = nullptr);
  std::string name() const override { return "recent_conversation"; }
  ContextCadence cadence() const override { return ContextCadence::Both; }
  kit::Task<ContextSection> gather(bool turn_pass) override;

 private:
  std::shared_ptr<ConversationBuffer> buffer_;
  std::size_t limit_;
  // Held with the buffer for the session driver's context; the provider itself reads nothing from it.
  std::shared_ptr<const settings::CoreSettings> settings_;
};

}  // namespace conversation
}  // namespace ostrel::context_layer
