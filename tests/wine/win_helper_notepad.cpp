// The helper's notepad commands: bring notepad.exe to the front, and read back what the keyboard and pointer tools
// did to it (its text, its selection, where a character stands, the clipboard, the pointer).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

#include "tests/wine/win_helper.hpp"

namespace {

struct Notepad {
  HWND frame = nullptr;
  HWND edit = nullptr;
  DWORD process = 0;
};

Notepad find_notepad() {
  Notepad n;
  n.frame = FindWindowW(L"Notepad", nullptr);
  if (n.frame) {
    n.edit = FindWindowExW(n.frame, nullptr, L"Edit", nullptr);
    GetWindowThreadProcessId(n.frame, &n.process);
  }
  return n;
}

Notepad wait_for_notepad(DWORD timeout_ms) {
  const ULONGLONG until = GetTickCount64() + timeout_ms;
  for (;;) {
    Notepad n = find_notepad();
    if (n.edit && IsWindowVisible(n.frame)) return n;
    if (GetTickCount64() > until) return {};
    Sleep(50);
  }
}

// Line breaks as the standard output writes them (it turns each LF into CR LF).
std::wstring lines(std::wstring s) {
  for (auto at = s.find(L"\r\n"); at != std::wstring::npos; at = s.find(L"\r\n", at)) s.erase(at, 1);
  return s;
}

LRESULT ask(HWND w, UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
  DWORD_PTR result = 0;
  SendMessageTimeoutW(w, message, wparam, lparam, SMTO_ABORTIFHUNG, 10000, &result);
  return static_cast<LRESULT>(result);
}

// The test starts notepad itself (a program started here would hold the helper's error output open: Wine
// hands its Unix standard error to every process it starts).
int front() {
  const Notepad n = wait_for_notepad(60000);
  if (!n.edit) {
    print("no notepad window came\n");
    return 1;
  }
  SetForegroundWindow(n.frame);
  const ULONGLONG until = GetTickCount64() + 30000;
  while (GetForegroundWindow() != n.frame && GetTickCount64() < until) Sleep(20);
  print(GetForegroundWindow() == n.frame ? "notepad in front\n" : "notepad is not in front\n");
  return GetForegroundWindow() == n.frame ? 0 : 1;
}

int text(const Notepad& n) {
  const auto length = static_cast<std::size_t>(ask(n.edit, WM_GETTEXTLENGTH));
  std::wstring s(length + 1, L'\0');
  s.resize(static_cast<std::size_t>(ask(n.edit, WM_GETTEXT, s.size(), reinterpret_cast<LPARAM>(s.data()))));
  print(utf8(lines(s)) + "\n");
  return 0;
}

int selection(const Notepad& n) {
  const auto packed = static_cast<DWORD>(ask(n.edit, EM_GETSEL));
  print("selection " + std::to_string(LOWORD(packed)) + " " + std::to_string(HIWORD(packed)) + "\n");
  return 0;
}

// The screen point just inside character `index`, halfway down its line: a click there puts the caret before it.
int point(const Notepad& n, int index) {
  const auto packed = static_cast<DWORD>(ask(n.edit, EM_POSFROMCHAR, static_cast<WPARAM>(index)));
  if (packed == 0xFFFFFFFF) {
    print("no character " + std::to_string(index) + "\n");
    return 1;
  }
  POINT p{static_cast<short>(LOWORD(packed)), static_cast<short>(HIWORD(packed))};
  TEXTMETRICW metrics{};
  HDC dc = GetDC(n.edit);
  auto font = reinterpret_cast<HFONT>(ask(n.edit, WM_GETFONT));
  HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
  GetTextMetricsW(dc, &metrics);
  if (old) SelectObject(dc, old);
  ReleaseDC(n.edit, dc);
  p.x += 1;
  p.y += metrics.tmHeight / 2;
  ClientToScreen(n.edit, &p);
  print("point " + std::to_string(p.x) + " " + std::to_string(p.y) + "\n");
  return 0;
}

int clipboard() {
  for (int attempt = 0; attempt < 100 && !OpenClipboard(nullptr); ++attempt) Sleep(20);
  std::wstring s;
  bool had = false;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
      s = p;
      had = true;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  print(had ? "clipboard " + utf8(lines(s)) + "\n" : "no text on the clipboard\n");
  return had ? 0 : 1;
}

// With a point and a limit: waits until the cursor reads back there (the display server may take a moment to
// move the pointer on a loaded machine); prints what it read last.
int cursor(std::optional<POINT> want, DWORD limit_ms) {
  const ULONGLONG until = GetTickCount64() + limit_ms;
  POINT p{};
  for (;;) {
    if (!GetCursorPos(&p)) return 1;
    if (!want || (p.x == want->x && p.y == want->y) || GetTickCount64() > until) break;
    Sleep(20);
  }
  print("cursor " + std::to_string(p.x) + " " + std::to_string(p.y) + "\n");
  return 0;
}

int close(const Notepad& n) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, n.process);
  if (!process) return 1;
  // Its edited text would make it ask whether to save.
  TerminateProcess(process, 0);
  const bool ended = WaitForSingleObject(process, 30000) == WAIT_OBJECT_0;
  CloseHandle(process);
  print(ended ? "notepad closed\n" : "notepad did not end\n");
  return ended ? 0 : 1;
}

}  // namespace

int notepad_command(int argc, wchar_t** argv) {
  const std::wstring what = argc > 2 ? argv[2] : L"";
  if (what == L"front") return front();
  if (what == L"clipboard") return clipboard();
  if (what == L"cursor" && argc == 6)
    return cursor(POINT{_wtoi(argv[3]), _wtoi(argv[4])}, static_cast<DWORD>(std::wcstoul(argv[5], nullptr, 10)));
  if (what == L"cursor") return cursor(std::nullopt, 0);
  const Notepad n = find_notepad();
  if (!n.edit) {
    print("no notepad window\n");
    return 1;
  }
  if (what == L"text") return text(n);
  if (what == L"selection") return selection(n);
  if (what == L"point" && argc > 3) return point(n, _wtoi(argv[3]));
  if (what == L"close") return close(n);
  std::fprintf(stderr, "usage: win_helper notepad front|text|selection|point <index>|clipboard|cursor [X Y TIMEOUT_MS]|close\n");
  return 2;
}
