// The helper's window commands: how a top-level window of a class stands, as a user would see it.
//
//   win_helper window <class>
//     prints "rect L T R B work L T R B state normal|minimized|maximized front yes|no" for the first visible
//     top-level window of the class (work: the work area of its monitor); exits 1 with "no window" when there is
//     none.
#include <windows.h>

#include <string>

#include "tests/wine/win_helper.hpp"

namespace {

std::string four(const RECT& r) {
  return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
         std::to_string(r.bottom);
}

}  // namespace

int window_command(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  HWND w = FindWindowW(argv[2], nullptr);
  if (w == nullptr || !IsWindowVisible(w)) {
    print("no window\n");
    return 1;
  }
  RECT rect{};
  GetWindowRect(w, &rect);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &monitor);
  const char* state = IsIconic(w) ? "minimized" : IsZoomed(w) ? "maximized" : "normal";
  print("rect " + four(rect) + " work " + four(monitor.rcWork) + " state " + state + " front " +
        (GetForegroundWindow() == w ? "yes" : "no") + "\n");
  return 0;
}
