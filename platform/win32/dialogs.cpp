#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/dialogs.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/utf.hpp"

namespace ostrel::platform {

namespace {

// Invalid UTF-8 becomes U+FFFD rather than failing: a box with a replaced character still asks its question.
std::wstring box_text(const std::string& text) { return *win32::wide(text, win32::Utf::Lossy); }

// The box a withdrawal closes: MessageBoxW's own loop runs a thread timer's procedure on this thread, where the
// box may be ended as answered.
constexpr UINT kWithdrawnPollMs = 50;
thread_local const MessageBoxRequest* t_box = nullptr;

BOOL CALLBACK end_box(HWND hwnd, LPARAM answer) {
  wchar_t cls[16] = {};
  if (::GetClassNameW(hwnd, cls, 16) > 0 && std::wstring_view(cls) == L"#32770") {
    ::EndDialog(hwnd, static_cast<INT_PTR>(answer));
    return FALSE;
  }
  return TRUE;
}

void CALLBACK poll_withdrawn(HWND, UINT, UINT_PTR, DWORD) {
  if (!t_box || !t_box->withdrawn || !t_box->withdrawn->load()) return;
  const LPARAM answer = (t_box->style & box_style::kYesNo) != 0 ? IDNO : IDCANCEL;
  ::EnumThreadWindows(::GetCurrentThreadId(), end_box, answer);
}

class WinDialogs : public Dialogs {
 public:
  BoxAnswer show(const MessageBoxRequest& box) override {
    const std::wstring text = box_text(box.text);
    const std::wstring caption = box_text(box.caption);
    UINT_PTR timer = 0;
    if (box.withdrawn) {
      if (box.withdrawn->load()) return (box.style & box_style::kYesNo) != 0 ? BoxAnswer::No : BoxAnswer::Cancel;
      t_box = &box;
      timer = ::SetTimer(nullptr, 0, kWithdrawnPollMs, poll_withdrawn);
    }
    const int answer = ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), box.style);
    if (timer != 0) ::KillTimer(nullptr, timer);
    t_box = nullptr;
    switch (answer) {
      case IDOK: return BoxAnswer::Ok;
      case IDCANCEL: return BoxAnswer::Cancel;
      case IDYES: return BoxAnswer::Yes;
      case IDNO: return BoxAnswer::No;
      default: return BoxAnswer::Failed;
    }
  }
};

}  // namespace

namespace win32 {
std::shared_ptr<Dialogs> make_dialogs() { return std::make_shared<WinDialogs>(); }
}  // namespace win32

}  // namespace ostrel::platform
