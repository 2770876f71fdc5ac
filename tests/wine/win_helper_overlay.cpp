// The overlay family: keys pressed through SendInput as the user's keyboard would, and whether one of the
// program's own windows is shown.
#include <windows.h>

#include <string>
#include <vector>

#include "tests/wine/win_helper.hpp"

namespace {

INPUT key_input(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (vk == VK_RMENU || vk == VK_RCONTROL ? KEYEVENTF_EXTENDEDKEY : 0);
  return in;
}

// Waits until the first window of the class exists and is shown (or hidden); prints what it saw last. A window
// that is not there yet is neither: the program is still starting.
int wait_visible(const std::wstring& cls, bool want, DWORD limit_ms) {
  const ULONGLONG until = GetTickCount64() + limit_ms;
  HWND hwnd = nullptr;
  bool visible = false;
  do {
    hwnd = FindWindowW(cls.c_str(), nullptr);
    visible = hwnd && IsWindowVisible(hwnd);
    if (hwnd && visible == want) break;
    Sleep(50);
  } while (GetTickCount64() < until);
  print(!hwnd ? "no window\n" : visible ? "visible\n" : "hidden\n");
  return hwnd && visible == want ? 0 : 1;
}

}  // namespace

// overlay keys down|up VK...: presses or lets go of the keys (hexadecimal virtual-key codes), in order.
// overlay visible CLASS 0|1 TIMEOUT_MS: waits until the class's window exists and is hidden (0) or shown (1).
int overlay_command(int argc, wchar_t** argv) {
  const std::wstring what = argc > 2 ? argv[2] : L"";
  if (what == L"keys" && argc > 4) {
    const bool up = std::wstring(argv[3]) == L"up";
    std::vector<INPUT> inputs;
    for (int i = 4; i < argc; ++i) inputs.push_back(key_input(static_cast<WORD>(std::wcstoul(argv[i], nullptr, 16)), up));
    const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    return sent == inputs.size() ? 0 : 1;
  }
  if (what == L"visible" && argc == 6)
    return wait_visible(argv[3], std::wstring(argv[4]) == L"1", static_cast<DWORD>(std::wcstoul(argv[5], nullptr, 10)));
  print("usage: overlay keys down|up VK... | overlay visible CLASS 0|1 TIMEOUT_MS\n");
  return 2;
}
