// The helper's clipboard and window-place commands: another program's copy and paste, and where a window stands.
//
//   win_helper clipboard set <text>
//     puts the text on the clipboard as Unicode text, as a program's copy does (opened with a window of its own).
//   win_helper clipboard get [timeout_ms]
//     prints "clipboard: <text>" (UTF-8), or "clipboard: no text" and exits 1; with a limit, waits that long for
//     text to be there.
//   win_helper capture-find <class> [timeout_ms]
//     waits for a visible top-level window of that class and prints its handle in decimal.
//   win_helper capture-rect <hwnd>
//     prints the window's rectangle as "left top right bottom".
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "tests/wine/win_helper.hpp"

namespace {

// Another program may hold the clipboard for a moment (Wine's clipboard manager does after each change).
bool open_clipboard_when_free(HWND owner) {
  const ULONGLONG until = GetTickCount64() + 30000;
  while (!OpenClipboard(owner)) {
    if (GetTickCount64() > until) return false;
    Sleep(20);
  }
  return true;
}

HWND owner_window() {
  return CreateWindowExW(0, L"STATIC", L"win_helper clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                         nullptr);
}

int set_text(const std::wstring& text) {
  HWND owner = owner_window();
  if (!open_clipboard_when_free(owner)) {
    print("the clipboard stayed busy\n");
    return 1;
  }
  EmptyClipboard();
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  void* p = block ? GlobalLock(block) : nullptr;
  if (p == nullptr) {
    CloseClipboard();
    print("no memory for the text\n");
    return 1;
  }
  std::memcpy(p, text.c_str(), bytes);
  GlobalUnlock(block);
  const bool set = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
  if (!set) GlobalFree(block);
  CloseClipboard();
  DestroyWindow(owner);
  print(set ? "set\n" : "SetClipboardData failed: " + std::to_string(GetLastError()) + "\n");
  return set ? 0 : 1;
}

// With a limit: text that another program left may reach this one only once Wine's clipboard manager has taken
// it over from the program that ended, which on a loaded machine takes a moment; it is waited for.
int get_text(DWORD limit_ms) {
  HWND owner = owner_window();
  const ULONGLONG until = GetTickCount64() + limit_ms;
  std::wstring text;
  bool found = false;
  for (;;) {
    if (!open_clipboard_when_free(owner)) {
      print("the clipboard stayed busy\n");
      return 1;
    }
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
        text = p;
        found = true;
        GlobalUnlock(data);
      }
    }
    CloseClipboard();
    if (found || GetTickCount64() > until) break;
    Sleep(50);
  }
  DestroyWindow(owner);
  print(found ? "clipboard: " + utf8(text) + "\n" : std::string("clipboard: no text\n"));
  return found ? 0 : 1;
}

int find_window(const wchar_t* cls, DWORD timeout_ms) {
  const ULONGLONG until = GetTickCount64() + timeout_ms;
  for (;;) {
    HWND w = FindWindowW(cls, nullptr);
    if (w && IsWindowVisible(w)) {
      print(std::to_string(reinterpret_cast<std::uintptr_t>(w)) + "\n");
      return 0;
    }
    if (GetTickCount64() > until) {
      print("no window of class " + utf8(cls) + " came\n");
      return 1;
    }
    Sleep(50);
  }
}

int window_rect(const wchar_t* handle) {
  HWND w = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(wcstoull(handle, nullptr, 10)));
  RECT r;
  if (!IsWindow(w) || !GetWindowRect(w, &r)) {
    print("no such window\n");
    return 1;
  }
  print(std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
        std::to_string(r.bottom) + "\n");
  return 0;
}

}  // namespace

int clipboard_command(int argc, wchar_t** argv) {
  const std::wstring what = argc > 2 ? argv[2] : L"";
  if (what == L"set" && argc == 4) return set_text(argv[3]);
  if (what == L"get" && argc == 3) return get_text(0);
  if (what == L"get" && argc == 4) return get_text(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
  std::fprintf(stderr, "usage: win_helper clipboard set <text> | clipboard get [timeout_ms]\n");
  return 2;
}

int capture_command(int argc, wchar_t** argv) {
  const std::wstring what = argv[1];
  if (what == L"capture-find" && (argc == 3 || argc == 4))
    return find_window(argv[2], argc == 4 ? static_cast<DWORD>(wcstoul(argv[3], nullptr, 10)) : 60000);
  if (what == L"capture-rect" && argc == 3) return window_rect(argv[2]);
  std::fprintf(stderr, "usage: win_helper capture-find <class> [timeout_ms] | capture-rect <hwnd>\n");
  return 2;
}
