#include "core/kit/thread.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "platform/files.hpp"

namespace ostrel::kit {

namespace {
std::mutex g_refusal_mu;
std::optional<std::string>& refusal() {
  static auto& r = *new std::optional<std::string>();
  return r;
}
}  // namespace

Status spawn_detached(std::string name, std::move_only_function<void()> body) {
  {
    std::lock_guard lock(g_refusal_mu);
    if (refusal()) return fail(*refusal());
  }
  try {
    std::thread t([name = std::move(name), body = std::move(body)]() mutable {
      platform::process::set_thread_name(name);
      body();
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  }
}

void refuse_spawns_for_tests(std::optional<std::string> error) {
  std::lock_guard lock(g_refusal_mu);
  refusal() = std::move(error);
}

}  // namespace ostrel::kit
