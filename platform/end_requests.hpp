#pragma once
// The user or the system asking the whole program to end: Ctrl+C, Ctrl+Break, a closed console, the user's log-off
// or the system's shutdown on Windows; SIGINT, SIGTERM or SIGHUP (the terminal went away) elsewhere. Real in every
// build, so this family is not part of the installed set.
#include <chrono>
#include <functional>

namespace ostrel::platform::end_requests {

// From now on the first such request runs `end` on a thread of its own and then ends the process: with status 0
// on Windows, as the console's own handling does, and elsewhere by the same signal, as its default handling does.
// `end` gets `limit` at most; whatever it or another thread holds (the C runtime's stream locks in the middle of
// a write, say), the process ends then. A later call replaces `end`; an empty one ends the process at once.
void install(std::function<void()> end, std::chrono::milliseconds limit);

}  // namespace ostrel::platform::end_requests
