#pragma once
// Outside programs run from a task: where the system can, the child is waited for on the task's own event loop,
// so a slow program (a version query, an installer) holds no blocking thread while it runs.
#include "core/kit/async.hpp"
#include "platform/child_process.hpp"

namespace ostrel::kit {

// What platform::child::run gives for the same request (a canceller aside): the output and exit code, or how
// the run failed. The limit counts in real time, as the blocking run counts it. A call cancelled from outside ends its wait; the child
// is then killed when the request asks for it and otherwise left to finish on its own.
Task<std::expected<platform::child::Exited, platform::child::RunError>> run_child(platform::child::Request request);

}  // namespace ostrel::kit
