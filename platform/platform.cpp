#include "platform/platform.hpp"

#include <mutex>

#include <fmt/format.h>

namespace ostrel::platform {

namespace {
std::mutex g_mu;
// Never destroyed: hook and window threads reach the facilities until the process ends.
std::shared_ptr<Platform>& slot() {
  static auto& p = *new std::shared_ptr<Platform>(std::make_shared<Platform>());
  return p;
}
}  // namespace

std::shared_ptr<Platform> current() {
  std::lock_guard lock(g_mu);
  return slot();
}

void install(std::shared_ptr<Platform> p) {
  std::lock_guard lock(g_mu);
  slot() = p ? std::move(p) : std::make_shared<Platform>();
}

std::string describe_error(std::uint32_t hresult) {
  auto texts = errors();
  std::string message = texts ? texts->message(hresult) : std::string();
  if (message.empty()) return fmt::format("0x{:08X}", hresult);
  return fmt::format("{} (0x{:08X})", message, hresult);
}

}  // namespace ostrel::platform
