#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/automation.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

constexpr std::uint32_t kClassNotRegistered = 0x80040154;  // REGDB_E_CLASSNOTREG
// UIA_ButtonControlTypeId and UIA_EditControlTypeId.
constexpr std::int32_t kButton = 50000;
constexpr std::int32_t kEdit = 50004;
// Generous: a loaded machine is slow, but a call that hangs must not hold the run.
constexpr auto kLimit = std::chrono::seconds(60);

// Runs the work on a thread of its own (one COM has not seen yet) and waits for it at most kLimit; a call that
// hangs fails the test and its thread is left behind.
template <class F>
auto within_limit(F work) -> std::optional<decltype(work())> {
  using R = decltype(work());
  auto done = std::make_shared<std::promise<R>>();
  auto answer = done->get_future();
  std::thread worker([done, work = std::move(work)]() mutable { done->set_value(work()); });
  if (answer.wait_for(kLimit) != std::future_status::ready) {
    worker.detach();
    return std::nullopt;
  }
  // The thread's own end (COM's per-thread state given up as it exits) is over before the next call begins: under
  // Wine an exit that overlapped the next thread's first COM call could hold that call up past the limit.
  worker.join();
  return answer.get();
}

// Whether CUIAutomation can be made here: Wine 8.0 does not register it, Windows does.
std::expected<std::shared_ptr<AutomationClient>, std::uint32_t> probe_client() {
  auto made = within_limit([] { return win32::make_automation()->create_client(); });
  if (!made) return std::unexpected(0u);
  return *made;
}

std::u16string u16(const wchar_t* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }

TEST(AutomationTest, WithoutTheClassEveryEntryAnswersItsCodeAtOnce) {
  auto probe = probe_client();
  ASSERT_TRUE(probe || probe.error() != 0u) << "create_client did not return within the limit";
  // On Windows the class is there, and the other tests read with it: its failure path is Wine's to show.
  if (probe && !win32_test::under_wine()) return;
  if (probe) GTEST_SKIP() << "this Wine registers CUIAutomation: its failure path cannot be reached";
  ASSERT_EQ(probe.error(), kClassNotRegistered) << "CoCreateInstance(CUIAutomation) failed in another way";
  auto automation = win32::make_automation();

  // The code is the system's own, as a direct call gives it.
  auto direct = within_limit([] {
    (void)::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    constexpr CLSID clsid{0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
    constexpr IID iid{0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
    IUnknown* object = nullptr;
    const HRESULT hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&object));
    if (object) object->Release();
    return static_cast<std::uint32_t>(hr);
  });
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, kClassNotRegistered);

  // A fresh thread, one already in a single-threaded apartment (the shell's calls leave pool threads so), and
  // a second call on the same thread all answer the same, and none holds its thread.
  struct Case {
    const char* thread;
    bool single_threaded_first;
  };
  for (const Case& c : {Case{"fresh thread", false}, Case{"thread in an STA", true}}) {
    SCOPED_TRACE(c.thread);
    auto answers = within_limit([&] {
      if (c.single_threaded_first) (void)::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      std::vector<std::uint32_t> codes;
      for (int round = 0; round < 2; ++round) {
        auto client = automation->create_client();
        codes.push_back(client ? 0u : client.error());
        auto element = automation->element_from_point(10, 10);
        codes.push_back(element ? 0u : element.error());
      }
      return codes;
    });
    ASSERT_TRUE(answers) << "a call did not return within the limit";
    EXPECT_EQ(*answers, (std::vector<std::uint32_t>(4, kClassNotRegistered)));
  }
}

// A window of the test's own with an edit field and a button, run by a thread that pumps its messages (UI
// Automation asks a window's thread for its elements).
class TestWindow {
 public:
  TestWindow() {
    std::promise<void> ready;
    auto shown = ready.get_future();
    thread_ = std::thread([this, &ready] {
      thread_id_ = ::GetCurrentThreadId();
      window_ = ::CreateWindowExW(0, L"STATIC", L"Ostrel automation test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100,
                                  400, 200, nullptr, nullptr, nullptr, nullptr);
      edit_ = ::CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"first", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10,
                                200, 24, window_, nullptr, nullptr, nullptr);
      button_ = ::CreateWindowExW(0, L"BUTTON", L"Press me", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 50, 120, 30,
                                  window_, nullptr, nullptr, nullptr);
      ::SetForegroundWindow(window_);
      ready.set_value();
      MSG m;
      while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
      }
      ::DestroyWindow(window_);
    });
    shown.wait();
  }
  ~TestWindow() {
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND window() const { return window_; }
  HWND edit() const { return edit_; }
  HWND button() const { return button_; }
  std::wstring edit_text() const {
    wchar_t text[256] = {};
    ::GetWindowTextW(edit_, text, 256);
    return text;
  }

 private:
  std::thread thread_;
  DWORD thread_id_ = 0;
  HWND window_ = nullptr;
  HWND edit_ = nullptr;
  HWND button_ = nullptr;
};

TEST(AutomationTest, ReadsAndActsOnTheElementsOfAWindow) {
  auto probe = probe_client();
  ASSERT_TRUE(probe || probe.error() != 0u) << "create_client did not return within the limit";
  if (!probe && probe.error() == kClassNotRegistered) {
    std::printf("skipped: CUIAutomation is not registered (CoCreateInstance answered 0x80040154, as under Wine 8.0)\n");
    OSTREL_WINE_GAP("CUIAutomation is not registered (0x80040154): no element can be read");
  }
  ASSERT_TRUE(probe) << "create_client failed: 0x" << std::hex << probe.error();
  ASSERT_TRUE(*probe) << "create_client succeeded without a client";
  TestWindow w;
  ASSERT_NE(w.edit(), nullptr);

  auto done = within_limit([&]() -> bool {
    auto client = win32::make_automation()->create_client();
    if (!client || !*client) return false;
    auto window = (*client)->element_from_handle(reinterpret_cast<std::uintptr_t>(w.window()));
    EXPECT_TRUE(window && *window);
    if (!window || !*window) return false;

    // Every descendant in one call, with its fields: the button by its name and type, the edit field by its type.
    auto all = (*window)->find_all_descendants(AutomationCacheMode::Live);
    EXPECT_TRUE(all && *all);
    if (!all || !*all) return false;
    auto length = (*all)->length();
    EXPECT_TRUE(length && *length >= 2);
    AutomationNodeRef button, edit;
    for (std::int32_t i = 0; length && i < *length; ++i) {
      auto e = (*all)->element(i);
      if (!e || !*e) continue;
      auto type = (*e)->current_control_type();
      if (type && *type == kButton && (*e)->current_name() == u16(L"Press me")) button = *e;
      if (type && *type == kEdit) edit = *e;
    }
    EXPECT_TRUE(button) << "no button named \"Press me\" among the descendants";
    EXPECT_TRUE(edit) << "no edit field among the descendants";
    if (!button || !edit) return false;
    // The fields came with the walk and equal what the application answers now.
    EXPECT_EQ(button->cached_name(), button->current_name());
    EXPECT_EQ(button->cached_automation_id(), button->current_automation_id());
    EXPECT_EQ(button->cached_localized_control_type(), button->current_localized_control_type());
    EXPECT_EQ(button->cached_is_enabled(), (std::expected<bool, std::uint32_t>(true)));

    // A walk of fields only answers the same elements with the same fields, in the same order.
    auto fields = (*window)->find_all_descendants(AutomationCacheMode::FieldsOnly);
    EXPECT_TRUE(fields && *fields);
    if (!fields || !*fields) return false;
    EXPECT_EQ((*fields)->length(), length);
    for (std::int32_t i = 0; length && i < *length; ++i) {
      auto live = (*all)->element(i);
      auto bare = (*fields)->element(i);
      if (!live || !*live || !bare || !*bare) continue;
      EXPECT_EQ((*bare)->cached_name(), (*live)->cached_name()) << i;
      EXPECT_EQ((*bare)->cached_localized_control_type(), (*live)->cached_localized_control_type()) << i;
    }
    EXPECT_EQ(button->current_is_enabled(), (std::expected<bool, std::uint32_t>(true)));
    EXPECT_EQ(button->current_is_offscreen(), (std::expected<bool, std::uint32_t>(false)));
    RECT shown{};
    ::GetWindowRect(w.button(), &shown);
    EXPECT_EQ(button->current_bounding_rectangle(),
              (std::expected<Rect, std::uint32_t>(Rect{shown.left, shown.top, shown.right, shown.bottom})));

    // The value pattern reads and sets the field, and the Value property follows it.
    auto pattern = edit->value_pattern();
    EXPECT_TRUE(pattern && *pattern);
    if (!pattern || !*pattern) return false;
    EXPECT_EQ((*pattern)->current_value(), u16(L"first"));
    EXPECT_TRUE((*pattern)->set_value(u"second \u00E9t\u00E9"));
    EXPECT_EQ(w.edit_text(), L"second \u00E9t\u00E9");
    EXPECT_EQ(edit->value_property(), u"second \u00E9t\u00E9");
    // A button has no value pattern: null, not an error.
    auto none = button->value_pattern();
    EXPECT_TRUE(none && !*none);

    // Focus moves to the field, and the focused element is it.
    EXPECT_TRUE(edit->set_focus());
    auto focused = (*client)->focused_element();
    EXPECT_TRUE(focused && *focused);
    if (focused && *focused) {
      EXPECT_EQ((*focused)->current_control_type(), (std::expected<std::int32_t, std::uint32_t>(kEdit)));
    }

    // The control view walk reaches both children and ends with a null sibling.
    auto walker = (*client)->control_view_walker();
    EXPECT_TRUE(walker && *walker);
    if (!walker || !*walker) return false;
    int children = 0;
    auto child = (*walker)->first_child(*window);
    while (child && *child && children < 100) {
      ++children;
      child = (*walker)->next_sibling(*child);
    }
    EXPECT_TRUE(child) << "the walk ended with an error";
    EXPECT_GE(children, 2);

    // The element under the button's middle, read in one go.
    auto at = win32::make_automation()->element_from_point((shown.left + shown.right) / 2, (shown.top + shown.bottom) / 2);
    EXPECT_TRUE(at);
    if (at) {
      EXPECT_EQ(at->name, std::optional<std::string>("Press me"));
      EXPECT_EQ(at->control_type, std::optional<std::int32_t>(kButton));
      EXPECT_EQ(at->rect, std::optional<Rect>(Rect{shown.left, shown.top, shown.right, shown.bottom}));
    }
    return true;
  });
  ASSERT_TRUE(done) << "a call did not return within the limit";
  EXPECT_TRUE(*done);
}

}  // namespace
}  // namespace ostrel::platform
