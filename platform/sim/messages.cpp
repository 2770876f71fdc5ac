#include "platform/sim/messages.hpp"

namespace ostrel::platform::sim {

bool SimMessages::post(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::uintptr_t lparam) {
  // One window thread dispatches in queue order; a procedure may post again from within.
  std::lock_guard dispatch(dispatch_mu_);
  Procedure procedure;
  PostedMessage m{message, wparam, lparam};
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(hwnd);
    if (it == windows_.end() || !it->second.alive || it->second.refusing) {
      ++failed_;
      return false;
    }
    it->second.posted.push_back(m);
    procedure = it->second.procedure;
  }
  if (procedure) procedure(m);
  return true;
}

std::uint64_t SimMessages::create_message_window(Procedure procedure) {
  std::lock_guard lock(mu_);
  auto hwnd = next_hwnd_++;
  windows_[hwnd].procedure = std::move(procedure);
  return hwnd;
}

void SimMessages::destroy_window(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(hwnd); it != windows_.end()) it->second.alive = false;
}

void SimMessages::set_refusing(std::uint64_t hwnd, bool refusing) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(hwnd); it != windows_.end()) it->second.refusing = refusing;
}

std::vector<PostedMessage> SimMessages::posted(std::uint64_t hwnd) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? std::vector<PostedMessage>{} : it->second.posted;
}

std::size_t SimMessages::failed_posts() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace ostrel::platform::sim
