#pragma once
// Stand-in posted messages: only windows a test made for itself accept posts. Each such window records what
// was posted to it and hands every message to the test's own window procedure, as the window's thread would.
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/messages.hpp"

namespace ostrel::platform::sim {

struct PostedMessage {
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::uintptr_t lparam = 0;
  bool operator==(const PostedMessage&) const = default;
};

class SimMessages : public Messages {
 public:
  using Procedure = std::function<void(const PostedMessage&)>;

  // A post to a window this desktop does not know, to a destroyed one or to a refusing one fails.
  bool post(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::uintptr_t lparam) override;

  // A window of the test's own. `procedure` receives each accepted message on the posting thread, after it was
  // recorded, and takes over what its lParam owns (a null procedure owns nothing: keep to unboxed messages).
  std::uint64_t create_message_window(Procedure procedure);
  // Later posts fail, as to a window that was destroyed.
  void destroy_window(std::uint64_t hwnd);
  // While set, posts to the window fail, as when its message queue is full.
  void set_refusing(std::uint64_t hwnd, bool refusing);

  // The messages the window accepted, oldest first.
  std::vector<PostedMessage> posted(std::uint64_t hwnd) const;
  // Posts that failed, to any window.
  std::size_t failed_posts() const;

 private:
  struct Window {
    Procedure procedure;
    std::vector<PostedMessage> posted;
    bool alive = true;
    bool refusing = false;
  };
  std::recursive_mutex dispatch_mu_;
  mutable std::mutex mu_;
  std::uint64_t next_hwnd_ = 0x5100;
  std::map<std::uint64_t, Window> windows_;
  std::size_t failed_ = 0;
};

}  // namespace ostrel::platform::sim
