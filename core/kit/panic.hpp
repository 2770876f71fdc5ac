#pragma once
// Internal errors (a broken invariant, an impossible state): every one passes once through the process-wide
// hook, then ends only the task or thread in which it happened.
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace ostrel::kit {

struct PanicInfo {
  std::string payload;   // the message; "<non-string panic payload>" when there was none
  std::string location;  // "file:line"
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The exception that carries a panic out of the failing unit of work, after the hook has seen it.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Replaces the hook and returns the previous one (at first, the standard hook that prints the report).
PanicHook take_hook();
void set_hook(PanicHook hook);
// Runs the installed hook.
void report_panic(const PanicInfo& info);
// Reports and throws Panic.
[[noreturn]] void panic(std::string payload, std::source_location loc = std::source_location::current());
std::string location_text(const std::source_location& loc);

}  // namespace ostrel::kit
