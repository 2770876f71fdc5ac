// win_helper right-alt down|up
//   presses or lets go of right Alt through SendInput, as the keyboard sends it (VK_RMENU, extended, its scan
//   code), so that the push-to-talk key can be held across two runs of the helper. Exits 0 once the system took
//   the event, 1 (with the error) when it did not.
// win_helper right-alt press <folder>
//   prints "waiting", presses right Alt once the file <folder>\down is there and lets go once <folder>\up is, printing
//   "right Alt down" and "right Alt up" as the system takes each: a test times the key to the millisecond, with no
//   program start in between. Exits 1 when a file has not come within 10 minutes.
#include <windows.h>

#include <string>

#include "tests/wine/win_helper.hpp"

namespace {

bool send_right_alt(bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = VK_RMENU;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(VK_RMENU, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = KEYEVENTF_EXTENDEDKEY | (up ? KEYEVENTF_KEYUP : 0);
  if (SendInput(1, &in, sizeof(INPUT)) != 1) {
    print("SendInput failed: " + std::to_string(GetLastError()) + "\n");
    return false;
  }
  print(up ? "right Alt up\n" : "right Alt down\n");
  return true;
}

bool file_comes(const std::wstring& path) {
  const ULONGLONG until = GetTickCount64() + 600000;
  while (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount64() > until) return false;
    Sleep(1);
  }
  return true;
}

}  // namespace

int right_alt(const std::wstring& how) {
  if (how != L"down" && how != L"up") return 2;
  return send_right_alt(how == L"up") ? 0 : 1;
}

int right_alt_on_files(const std::wstring& folder) {
  print("waiting\n");
  if (!file_comes(folder + L"\\down") || !send_right_alt(false)) return 1;
  if (!file_comes(folder + L"\\up") || !send_right_alt(true)) return 1;
  return 0;
}
