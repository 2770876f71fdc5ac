#include "core/kit/panic.hpp"

#include <cstdio>
#include <exception>
#include <mutex>

#include <fmt/format.h>

namespace ostrel::kit {

namespace {
void standard_hook(const PanicInfo& info) {
  std::fputs(fmt::format("internal error at {}:\n{}\n", info.location, info.payload).c_str(), stderr);
  std::fflush(stderr);
}

std::mutex g_mu;
PanicHook& hook_slot() {
  static PanicHook h = standard_hook;
  return h;
}
}  // namespace

PanicHook take_hook() {
  std::lock_guard lock(g_mu);
  return hook_slot();
}

void set_hook(PanicHook hook) {
  std::lock_guard lock(g_mu);
  hook_slot() = hook ? std::move(hook) : PanicHook(standard_hook);
}

void report_panic(const PanicInfo& info) {
  PanicHook h;
  {
    std::lock_guard lock(g_mu);
    h = hook_slot();
  }
  h(info);
}

namespace {
// The source tree's root as the compiler saw it, taken from this file's own recorded path, so that a
// location reads "daemon/main.cpp:12" whatever folder the build ran in.
std::string_view source_root() {
  static constexpr std::string_view kThisFile = "core/kit/panic.cpp";
  std::string_view self = std::source_location::current().file_name();
  return self.ends_with(kThisFile) ? self.substr(0, self.size() - kThisFile.size()) : std::string_view{};
}
}  // namespace

std::string location_text(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (auto root = source_root(); !root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return fmt::format("{}:{}", file, loc.line());
}

void panic(std::string payload, std::source_location loc) {
  report_panic({payload, location_text(loc)});
  throw Panic(payload);
}

}  // namespace ostrel::kit
