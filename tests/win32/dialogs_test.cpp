#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/dialogs.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

// What the presser saw of the box it pressed.
struct SeenBox {
  bool found = false;
  bool topmost = false;
  bool has_yes_no = false;
  std::wstring text;
};

// Finds the box by its caption and presses one of its buttons as a click would: the button's notification to
// the box. Gives up once the box answered or after a minute.
class Presser {
 public:
  Presser(std::wstring caption, int button) : caption_(std::move(caption)), button_(button) {
    thread_ = std::thread([this] { run(); });
  }
  ~Presser() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  SeenBox seen() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void run() {
    const ULONGLONG until = ::GetTickCount64() + 60'000;
    while (!done_ && ::GetTickCount64() < until) {
      // Found once shown: its styles and texts are set while it is being made.
      HWND box = ::FindWindowW(L"#32770", caption_.c_str());
      if (box == nullptr || !::IsWindowVisible(box)) {
        ::Sleep(20);
        continue;
      }
      seen_.found = true;
      seen_.topmost = (::GetWindowLongPtrW(box, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
      seen_.has_yes_no = ::GetDlgItem(box, IDYES) != nullptr && ::GetDlgItem(box, IDNO) != nullptr;
      wchar_t text[512] = {};
      // The message's static control has the id 0xFFFF.
      ::GetDlgItemTextW(box, 0xFFFF, text, 512);
      seen_.text = text;
      HWND button = ::GetDlgItem(box, button_);
      ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(button_, BN_CLICKED), reinterpret_cast<LPARAM>(button));
      return;
    }
  }

  std::wstring caption_;
  int button_;
  std::atomic<bool> done_{false};
  SeenBox seen_;
  std::thread thread_;
};

TEST(DialogsTest, BoxIsTopMostAndAnswersTheButtonPressed) {
  if (!win32_test::has_display()) GTEST_SKIP() << "no display: message boxes need one (run under xvfb-run)";
  auto dialogs = win32::make_dialogs();
  struct Case {
    int button;
    BoxAnswer answer;
  };
  for (const Case& c : {Case{IDYES, BoxAnswer::Yes}, Case{IDNO, BoxAnswer::No}}) {
    const std::wstring caption = L"Ostrel test \u00E9t\u00E9 " + std::to_wstring(c.button);
    Presser presser(caption, c.button);
    MessageBoxRequest box;
    box.text = "Delete \xE2\x80\x9Cnotes.txt\xE2\x80\x9D?";
    box.caption = "Ostrel test \xC3\xA9t\xC3\xA9 " + std::to_string(c.button);
    box.style = box_style::kYesNo | box_style::kIconWarning | box_style::kSetForeground | box_style::kTopmost;
    const BoxAnswer answer = dialogs->show(box);
    const SeenBox seen = presser.seen();
    ASSERT_TRUE(seen.found) << "no box with the caption appeared";
    EXPECT_EQ(answer, c.answer);
    if (win32_test::under_wine() && !seen.topmost) {
      std::printf("note: this Wine leaves MB_TOPMOST boxes in the normal band; not checked here\n");
    } else {
      EXPECT_TRUE(seen.topmost);
    }
    EXPECT_TRUE(seen.has_yes_no);
    EXPECT_EQ(seen.text, L"Delete \u201Cnotes.txt\u201D?");
  }
}

TEST(DialogsTest, OkBoxAnswersOk) {
  if (!win32_test::has_display()) GTEST_SKIP() << "no display: message boxes need one (run under xvfb-run)";
  Presser presser(L"Ostrel test fatal", IDOK);
  const BoxAnswer answer = win32::make_dialogs()->show(
      {"It failed.", "Ostrel test fatal", box_style::kIconError | box_style::kSetForeground | box_style::kTopmost});
  EXPECT_TRUE(presser.seen().found);
  EXPECT_EQ(answer, BoxAnswer::Ok);
}

}  // namespace
}  // namespace ostrel::platform
