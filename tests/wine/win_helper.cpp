// The user's side of the end-to-end runs under Wine, run in the same Wine prefix as the program:
//
//   win_helper box yes|no|show [count] [timeout_ms]
//     answers the program's Yes/No confirmation boxes as a user would: waits for each box by its title, prints
//     its text and presses the button with BM_CLICK. "show" prints the text of the first box and leaves it up
//     (for a screen capture). Exits 0 once `count` boxes (default 1) were handled, 1 when a box did not come
//     within `timeout_ms` (default 60000) of the previous one.
//   win_helper short-name <path>
//     prints the path's short (8.3) form as the file system gives it, or fails.
//   win_helper desktop
//     starts Wine's desktop process, so that it is not started later by a program whose output a test reads
//     (it would hold that output open).
//   win_helper notepad front|text|selection|point <index>|clipboard|cursor [x y timeout_ms]|close
//     waits for notepad.exe's window and brings it to the front; prints its text, its selection ("selection
//     <from> <to>"), the screen point inside its character <index> ("point <x> <y>"), the clipboard's text
//     ("clipboard ..."), the pointer's position ("cursor <x> <y>", read once it stands at x y when they are
//     given, or when the limit passed); ends it (win_helper_notepad.cpp).
//   win_helper window <class>
//     prints where the first visible window of the class stands, its monitor's work area, its state and whether
//     it is in front (win_helper_windows.cpp).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/win32/utf.hpp"
#include "tests/wine/win_helper.hpp"

namespace {

constexpr wchar_t kTitle[] = L"Tamrivo \u2014 confirm";

}  // namespace

std::string utf8(const std::wstring& w) { return *ostrel::platform::win32::narrow(w, ostrel::platform::win32::Utf::Lossy); }

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

namespace {

std::wstring text_of(HWND w) {
  std::wstring s(static_cast<std::size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
  s.resize(static_cast<std::size_t>(GetWindowTextW(w, s.data(), static_cast<int>(s.size()))));
  return s;
}

// The box's message is its longest static text (the icon is a static without text).
BOOL CALLBACK longest_static(HWND child, LPARAM out) {
  wchar_t cls[16] = {};
  GetClassNameW(child, cls, 16);
  if (_wcsicmp(cls, L"Static") == 0) {
    auto t = text_of(child);
    auto* best = reinterpret_cast<std::wstring*>(out);
    if (t.size() > best->size()) *best = std::move(t);
  }
  return TRUE;
}

HWND find_box(DWORD timeout_ms) {
  const ULONGLONG until = GetTickCount64() + timeout_ms;
  for (;;) {
    HWND box = FindWindowW(L"#32770", kTitle);
    if (box && IsWindowVisible(box)) return box;
    if (GetTickCount64() > until) return nullptr;
    Sleep(50);
  }
}

bool gone(HWND box, DWORD timeout_ms) {
  const ULONGLONG until = GetTickCount64() + timeout_ms;
  while (IsWindow(box)) {
    if (GetTickCount64() > until) return false;
    Sleep(20);
  }
  return true;
}

int short_name(const wchar_t* path) {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetShortPathNameW(path, buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    std::fprintf(stderr, "GetShortPathNameW failed: %lu\n", GetLastError());
    return 1;
  }
  print(utf8(buf) + "\n");
  return 0;
}

int press(const std::string& mode, int count, DWORD timeout_ms) {
  for (int i = 0; i < count; ++i) {
    HWND box = find_box(timeout_ms);
    if (!box) {
      print("no confirmation box came\n");
      return 1;
    }
    std::wstring message;
    EnumChildWindows(box, longest_static, reinterpret_cast<LPARAM>(&message));
    print("box: " + utf8(message) + "\n");
    if (mode == "show") return 0;
    const int id = mode == "yes" ? IDYES : IDNO;
    HWND button = GetDlgItem(box, id);
    if (!button) {
      print("the box has no " + mode + " button\n");
      return 1;
    }
    SendMessageW(button, BM_CLICK, 0, 0);
    if (!gone(box, 10000)) {
      print("the box stayed after the click\n");
      return 1;
    }
    print("pressed " + mode + "\n");
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"short-name" && argc == 3) return short_name(argv[2]);
  if (command == L"desktop") {
    if (!GetDesktopWindow()) return 1;
    // "desktop hold" stays, as a signed-in user's shell does: Wine drops the window station, and the clipboard with
    // it, a moment after its last program ends, which Windows never does while someone is signed in.
    if (argc == 3 && std::wstring(argv[2]) == L"hold") Sleep(INFINITE);
    return 0;
  }
  if (command == L"right-alt" && argc == 3) return right_alt(argv[2]);
  if (command == L"right-alt" && argc == 4 && std::wstring(argv[2]) == L"press") return right_alt_on_files(argv[3]);
  if (command == L"clipboard") return clipboard_command(argc, argv);
  if (command == L"capture-find" || command == L"capture-rect") return capture_command(argc, argv);
  if (command == L"notepad") return notepad_command(argc, argv);
  if (command == L"overlay") return overlay_command(argc, argv);
  if (command == L"window") return window_command(argc, argv);
  const std::string mode = argc > 2 ? utf8(argv[2]) : "";
  if (command == L"box" && (mode == "yes" || mode == "no" || mode == "show")) {
    const int count = argc > 3 ? _wtoi(argv[3]) : 1;
    const DWORD timeout_ms = argc > 4 ? static_cast<DWORD>(wcstoul(argv[4], nullptr, 10)) : 60000;
    return press(mode, count, timeout_ms);
  }
  std::fprintf(stderr, "usage: win_helper box yes|no|show [count] [timeout_ms] | short-name <path> | desktop [hold]\n");
  return 2;
}
