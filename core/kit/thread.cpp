#include "core/kit/thread.hpp"

#include <system_error>
#include <thread>

#include "platform/files.hpp"

namespace ostrel::kit {

Status spawn_detached(std::string name, std::move_only_function<void()> body) {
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

}  // namespace ostrel::kit
