// win_helper right-alt down|up
//   presses or lets go of right Alt through SendInput, as the keyboard sends it (VK_RMENU, extended, its scan
//   code), so that the push-to-talk key can be held across two runs of the helper. Exits 0 once the system took
//   the event, 1 (with the error) when it did not.
#include <windows.h>

#include <string>

#include "tests/wine/win_helper.hpp"

int right_alt(const std::wstring& how) {
  if (how != L"down" && how != L"up") return 2;
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = VK_RMENU;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(VK_RMENU, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = KEYEVENTF_EXTENDEDKEY | (how == L"up" ? KEYEVENTF_KEYUP : 0);
  if (SendInput(1, &in, sizeof(INPUT)) != 1) {
    print("SendInput failed: " + std::to_string(GetLastError()) + "\n");
    return 1;
  }
  print("right Alt " + utf8(how) + "\n");
  return 0;
}
