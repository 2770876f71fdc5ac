#include "platform/platform.hpp"

#include <mutex>

namespace ostrel::platform {

namespace {
std::mutex g_mu;
std::shared_ptr<Platform>& slot() {
  static std::shared_ptr<Platform> p = std::make_shared<Platform>();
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

}  // namespace ostrel::platform
