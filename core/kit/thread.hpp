#pragma once
// Named system threads that nobody joins: the daemon's hook, audio and window threads run until the process ends.
#include <functional>
#include <optional>
#include <string>

#include "core/kit/error.hpp"

namespace ostrel::kit {

// Starts `body` on a detached thread that carries `name`. Fails with the system's text when the thread cannot
// be created.
Status spawn_detached(std::string name, std::move_only_function<void()> body);

// Tests only: while set, every spawn_detached fails with this text as the system's error and starts nothing.
void refuse_spawns_for_tests(std::optional<std::string> error);

}  // namespace ostrel::kit
