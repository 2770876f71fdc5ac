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

std::string location_text(const std::source_location& loc) { return fmt::format("{}:{}", loc.file_name(), loc.line()); }

void panic(std::string payload, std::source_location loc) {
  report_panic({payload, location_text(loc)});
  throw Panic(payload);
}

}  // namespace ostrel::kit
