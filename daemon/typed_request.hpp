#pragma once
// The typed-request mode: one request from the command line, answered by one text turn.
#include <string>
#include <vector>

#include "core/kit/async.hpp"
#include "daemon/trace.hpp"

namespace ostrel::main {

// The console lines for a turn's calls: "  [n] name<padding> ok|FAIL (ms ms)" and, for a failure with an error
// text, "       error: {}".
std::vector<std::string> call_lines(const std::vector<trace::TurnToolCall>& calls);

// Fills the caches that a typed request's tools read, on the blocking pool; reports nothing.
kit::Task<void> prewarm_caches();

// A relayed task line without its leading "[TASK] " prefixes.
std::string strip_task_prefix(std::string text);

}  // namespace ostrel::main
