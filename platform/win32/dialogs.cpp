#include <windows.h>

#include <memory>
#include <string>

#include "platform/dialogs.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/utf.hpp"

namespace ostrel::platform {

namespace {

// Invalid UTF-8 becomes U+FFFD rather than failing: a box with a replaced character still asks its question.
std::wstring box_text(const std::string& text) { return *win32::wide(text, win32::Utf::Lossy); }

class WinDialogs : public Dialogs {
 public:
  BoxAnswer show(const MessageBoxRequest& box) override {
    const std::wstring text = box_text(box.text);
    const std::wstring caption = box_text(box.caption);
    switch (::MessageBoxW(nullptr, text.c_str(), caption.c_str(), box.style)) {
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
