#pragma once
// Named system threads that nobody joins: the daemon's hook, audio and window threads run until the process ends.
#include <functional>
#include <string>

#include "core/kit/error.hpp"

namespace ostrel::kit {

// Starts `body` on a detached thread that carries `name`. Fails with the system's text when the thread cannot
// be created.
Status spawn_detached(std::string name, std::move_only_function<void()> body);

}  // namespace ostrel::kit
