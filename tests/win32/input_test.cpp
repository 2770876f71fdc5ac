// The keyboard and the pointer on the real API: keys, chords and Unicode text typed into an edit control of a
// window the test makes and into notepad.exe (read back with WM_GETTEXT), the low-level hooks on threads of
// their own seeing the injected events, the pointer moved to absolute points and clicking and turning the wheel.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/senses/motor.hpp"
#include "platform/input.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

// In the extra information of the records this test injects, so its hooks can tell them from anything else.
constexpr std::uintptr_t kMarker = 0x0517E57;
// A loaded machine gets generous limits.
constexpr DWORD kWaitMs = 30'000;

// Dispatches this thread's messages until `done` holds or the limit passes.
template <class P>
bool pump_until(P done, DWORD limit_ms = kWaitMs) {
  const ULONGLONG until = ::GetTickCount64() + limit_ms;
  while (!done()) {
    if (::GetTickCount64() > until) return false;
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

std::wstring text_of(HWND edit) {
  DWORD_PTR length = 0;
  ::SendMessageTimeoutW(edit, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length);
  std::wstring s(length + 1, L'\0');
  DWORD_PTR copied = 0;
  ::SendMessageTimeoutW(edit, WM_GETTEXT, s.size(), reinterpret_cast<LPARAM>(s.data()), SMTO_ABORTIFHUNG, 5000,
                        &copied);
  s.resize(copied);
  return s;
}

std::pair<int, int> selection_of(HWND edit) {
  DWORD_PTR packed = 0;
  ::SendMessageTimeoutW(edit, EM_GETSEL, 0, 0, SMTO_ABORTIFHUNG, 5000, &packed);
  return {LOWORD(packed), HIWORD(packed)};
}

// The screen point in the middle of the line just left of character `index` of an edit control.
POINT point_before_char(HWND edit, int index) {
  DWORD_PTR packed = 0;
  ::SendMessageTimeoutW(edit, EM_POSFROMCHAR, static_cast<WPARAM>(index), 0, SMTO_ABORTIFHUNG, 5000, &packed);
  POINT p{static_cast<short>(LOWORD(packed)), static_cast<short>(HIWORD(packed))};
  TEXTMETRICW metrics{};
  HDC dc = ::GetDC(edit);
  auto font = reinterpret_cast<HFONT>(::SendMessageW(edit, WM_GETFONT, 0, 0));
  HGDIOBJ old = font != nullptr ? ::SelectObject(dc, font) : nullptr;
  ::GetTextMetricsW(dc, &metrics);
  if (old != nullptr) ::SelectObject(dc, old);
  ::ReleaseDC(edit, dc);
  p.x += 1;
  p.y += metrics.tmHeight / 2;
  ::ClientToScreen(edit, &p);
  return p;
}

KeyInput vk_down(std::uint16_t vk, std::uint32_t flags = 0) { return {vk, 0, flags, 0, kMarker}; }
KeyInput vk_up(std::uint16_t vk, std::uint32_t flags = 0) { return {vk, 0, flags | kKeyEventKeyUp, 0, kMarker}; }

// What the keyboard tools send for text: a down and an up record of each UTF-16 unit.
std::vector<KeyInput> unicode_records(std::wstring_view text) {
  std::vector<KeyInput> out;
  for (wchar_t u : text) {
    out.push_back({0, static_cast<std::uint16_t>(u), kKeyEventUnicode, 0, 0});
    out.push_back({0, static_cast<std::uint16_t>(u), kKeyEventUnicode | kKeyEventKeyUp, 0, 0});
  }
  return out;
}

MouseInput move_to(std::int32_t x, std::int32_t y) {
  const int left = ::GetSystemMetrics(SM_XVIRTUALSCREEN), top = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int width = ::GetSystemMetrics(SM_CXVIRTUALSCREEN), height = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  return {motor::normalise(x, left, width), motor::normalise(y, top, height), 0,
          kMouseMove | kMouseVirtualDesk | kMouseAbsolute, 0, kMarker};
}
MouseInput button(std::uint32_t flags) { return {0, 0, 0, flags, 0, kMarker}; }

// A top-level window with a multi-line edit control filling it, in front and focused, on the test's thread.
class EditWindow {
 public:
  EditWindow() {
    static const ATOM cls = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = ::DefWindowProcW;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = L"OstrelInputTest";
      wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
      return ::RegisterClassW(&wc);
    }();
    (void)cls;
    frame_ = ::CreateWindowExW(0, L"OstrelInputTest", L"Ostrel input test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 120,
                               140, 640, 420, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    RECT client{};
    ::GetClientRect(frame_, &client);
    edit_ = ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL,
                              0, 0, client.right, client.bottom, frame_, nullptr, ::GetModuleHandleW(nullptr),
                              nullptr);
    ::SetForegroundWindow(frame_);
    ::SetFocus(edit_);
    pump_until([&] { return ::GetForegroundWindow() == frame_ && ::GetFocus() == edit_; });
  }
  ~EditWindow() {
    if (frame_ != nullptr) ::DestroyWindow(frame_);
    pump_until([] { return true; });
  }
  EditWindow(const EditWindow&) = delete;
  EditWindow& operator=(const EditWindow&) = delete;

  HWND frame() const { return frame_; }
  HWND edit() const { return edit_; }
  bool ready() const { return frame_ != nullptr && edit_ != nullptr && ::GetFocus() == edit_; }
  bool text_becomes(const std::wstring& want) {
    return pump_until([&] { return text_of(edit_) == want; });
  }
  void set_text(const std::wstring& text) { ::SetWindowTextW(edit_, text.c_str()); }

 private:
  HWND frame_ = nullptr;
  HWND edit_ = nullptr;
};

// What the test's low-level hooks saw: one entry per event of this test's own records.
struct Seen {
  std::uintptr_t message = 0;
  KeyboardEvent key;
  MouseEvent mouse;
};

struct HookLog {
  std::mutex mu;
  std::vector<Seen> events;
  std::atomic<std::uint32_t> swallow_vk{0};
  std::vector<Seen> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return events.size();
  }
};
HookLog& hook_log() {
  static auto& log = *new HookLog;
  return log;
}
Input& hook_input() {
  static auto& input = *new std::shared_ptr<Input>(win32::make_input());
  return *input;
}

std::intptr_t test_keyboard_proc(int code, std::uintptr_t message, const KeyboardEvent* key) {
  if (code == 0 && key != nullptr && key->extra_info == kMarker) {
    {
      std::lock_guard lock(hook_log().mu);
      hook_log().events.push_back({message, *key, {}});
    }
    if (key->vk_code == hook_log().swallow_vk.load()) return 1;
  }
  return hook_input().call_next_hook(code, message, key);
}

std::intptr_t test_mouse_proc(int code, std::uintptr_t message, const MouseEvent* event) {
  if (code == 0 && event != nullptr && event->extra_info == kMarker) {
    std::lock_guard lock(hook_log().mu);
    hook_log().events.push_back({message, {}, *event});
  }
  return hook_input().call_next_mouse_hook(code, message, event);
}

// A thread that installs a hook and waits for messages, as the daemon's hook threads do; ended with WM_QUIT.
class HookThread {
 public:
  enum class Kind { Keyboard, Mouse };
  // `unhook_at_end` false leaves the hook to the system, which drops it with the thread.
  explicit HookThread(Kind kind, bool unhook_at_end = true) {
    hook_log().take();
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, kind, unhook_at_end, ready = std::move(ready)]() mutable {
      MSG m;
      ::PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue, before its id is handed out
      thread_id_ = ::GetCurrentThreadId();
      installed_ = kind == Kind::Keyboard ? hook_input().install_keyboard_hook(&test_keyboard_proc)
                                          : hook_input().install_mouse_hook(&test_mouse_proc);
      ready.set_value();
      if (!installed_) return;
      while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
      }
      if (unhook_at_end) unhooked_ = hook_input().unhook(*installed_);
    });
    started.wait();
  }
  ~HookThread() { stop(); }
  HookThread(const HookThread&) = delete;
  HookThread& operator=(const HookThread&) = delete;

  const std::expected<HookHandle, std::uint32_t>& installed() const { return installed_; }
  // Ends the thread; whether its hook was removed by unhook.
  bool stop() {
    if (thread_.joinable()) {
      ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
      thread_.join();
    }
    return unhooked_;
  }

 private:
  std::thread thread_;
  DWORD thread_id_ = 0;
  std::expected<HookHandle, std::uint32_t> installed_ = std::unexpected(0u);
  bool unhooked_ = false;
};

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!win32_test::has_display()) GTEST_SKIP() << "no display: windows and input need one (run under xvfb-run)";
  }
  std::shared_ptr<Input> input_ = win32::make_input();
};

TEST_F(InputTest, UnicodeTextArrivesAsTyped) {
  EditWindow window;
  ASSERT_TRUE(window.ready());
  // Latin with accents, Greek, Cyrillic, and a character beyond the 16-bit range (a surrogate pair).
  const std::wstring text = L"Gr\u00FC\u00DFe \u0395\u03BB\u03BB\u03AC\u03B4\u03B1 \u041F\u0440\u0438\u0432\u0435\u0442 "
                            L"\U0001F600!";
  const auto records = unicode_records(text);
  ASSERT_EQ(input_->send_key_input(records), records.size()) << "last error " << input_->last_input_error();
  EXPECT_TRUE(window.text_becomes(text)) << "edit holds " << text_of(window.edit()).size() << " units";
}

TEST_F(InputTest, KeysOfTheLayoutAndChordsReachTheFocusedControl) {
  EditWindow window;
  ASSERT_TRUE(window.ready());
  // The layout's keys for the characters, as the keyboard tools find them.
  std::vector<KeyInput> records;
  for (wchar_t c : std::wstring_view(L"ab1")) {
    const std::int16_t scan = input_->vk_key_scan(c);
    ASSERT_NE(scan, -1) << "no key types " << static_cast<int>(c);
    const auto vk = static_cast<std::uint16_t>(scan & 0xFF);
    records.push_back(vk_down(vk));
    records.push_back(vk_up(vk));
  }
  EXPECT_EQ(input_->vk_key_scan(u'A') & 0xFF, 'A');
  EXPECT_EQ(input_->vk_key_scan(u'A') >> 8, 1) << "capital A needs Shift";
  ASSERT_EQ(input_->send_key_input(records), records.size());
  ASSERT_TRUE(window.text_becomes(L"ab1"));

  // Shift+Home selects the line, in one call as the shortcut tool sends a chord; then a key deletes it.
  constexpr std::uint16_t kVkHome = 0x24;
  const std::vector<KeyInput> select_all{vk_down(kVkShift), vk_down(kVkHome, kKeyEventExtendedKey),
                                         vk_up(kVkHome, kKeyEventExtendedKey), vk_up(kVkShift)};
  ASSERT_EQ(input_->send_key_input(select_all), select_all.size());
  EXPECT_TRUE(pump_until([&] { return selection_of(window.edit()) == std::pair(0, 3); }))
      << "selection " << selection_of(window.edit()).first << ".." << selection_of(window.edit()).second;
  const std::vector<KeyInput> backspace{vk_down(0x08), vk_up(0x08)};
  ASSERT_EQ(input_->send_key_input(backspace), backspace.size());
  EXPECT_TRUE(window.text_becomes(L""));
}

TEST_F(InputTest, NothingToSendSendsNothing) {
  EXPECT_EQ(input_->send_key_input({}), 0u);
  EXPECT_EQ(input_->send_input({}), 0u);
}

TEST_F(InputTest, KeyboardHookSeesInjectedKeysAndCanSwallowOne) {
  EditWindow window;
  ASSERT_TRUE(window.ready());
  HookThread hook(HookThread::Kind::Keyboard);
  ASSERT_TRUE(hook.installed().has_value()) << "SetWindowsHookExW failed: " << hook.installed().error();
  hook_log().swallow_vk = 'Q';
  // Right Alt as push-to-talk sends it: the extended flag makes the key the right one.
  const std::vector<KeyInput> records{vk_down('X'), vk_up('X'), vk_down('Q'), vk_up('Q'),
                                      vk_down('Y'), vk_up('Y'), vk_down(kVkRMenu, kKeyEventExtendedKey),
                                      vk_up(kVkRMenu, kKeyEventExtendedKey)};
  ASSERT_EQ(input_->send_key_input(records), records.size());
  ASSERT_TRUE(pump_until([] { return hook_log().size() >= 8; })) << "the hook saw " << hook_log().size();
  // The swallowed key never reached the control; the others did.
  EXPECT_TRUE(window.text_becomes(L"xy")) << "edit holds " << text_of(window.edit()).size() << " units";
  hook_log().swallow_vk = 0;
  EXPECT_TRUE(hook.stop()) << "unhook failed";

  const auto seen = hook_log().take();
  ASSERT_EQ(seen.size(), 8u);
  struct Want {
    std::uint32_t vk;
    std::uintptr_t message;
    bool up;
  };
  const Want want[] = {{'X', kWmKeyDown, false},      {'X', kWmKeyUp, true},         {'Q', kWmKeyDown, false},
                       {'Q', kWmKeyUp, true},         {'Y', kWmKeyDown, false},      {'Y', kWmKeyUp, true},
                       {kVkRMenu, kWmSysKeyDown, false}, {kVkRMenu, kWmSysKeyUp, true}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "event " << i);
    EXPECT_EQ(seen[i].key.vk_code, want[i].vk);
    EXPECT_EQ(seen[i].message, want[i].message);
    EXPECT_NE(seen[i].key.flags & kKeyInjected, 0u);
    EXPECT_EQ((seen[i].key.flags & kKeyUp) != 0, want[i].up);
  }
  EXPECT_NE(seen[6].key.flags & kKeyExtended, 0u) << "right Alt is an extended key";
}

// Arrows, Home/End, Page Up/Down, Insert/Delete, the Windows key and right Ctrl go out as the extended keys
// they are, and every key with its scan code, although the records name only the virtual key: applications
// that read scan codes would otherwise see the numeric keypad. Left Shift stays a plain key.
TEST_F(InputTest, ExtendedKeysGoOutWithTheExtendedFlagAndTheirScanCode) {
  EditWindow window;
  ASSERT_TRUE(window.ready());
  HookThread hook(HookThread::Kind::Keyboard);
  ASSERT_TRUE(hook.installed().has_value()) << "SetWindowsHookExW failed: " << hook.installed().error();
  const std::pair<std::uint16_t, bool> keys[] = {
      {VK_LEFT, true}, {VK_RIGHT, true}, {VK_UP, true},     {VK_DOWN, true},   {VK_HOME, true},
      {VK_END, true},  {VK_PRIOR, true}, {VK_NEXT, true},   {VK_INSERT, true}, {VK_DELETE, true},
      {VK_LWIN, true}, {VK_RCONTROL, true}, {VK_LSHIFT, false},
  };
  std::vector<KeyInput> records;
  for (const auto& [vk, extended] : keys) {
    records.push_back(vk_down(vk));
    records.push_back(vk_up(vk));
  }
  ASSERT_EQ(input_->send_key_input(records), records.size());
  ASSERT_TRUE(pump_until([&] { return hook_log().size() >= records.size(); })) << "the hook saw " << hook_log().size();
  hook.stop();
  const auto seen = hook_log().take();
  ASSERT_EQ(seen.size(), records.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& [vk, extended] = keys[i / 2];
    SCOPED_TRACE(::testing::Message() << "key 0x" << std::hex << vk << (i % 2 ? " up" : " down"));
    EXPECT_EQ(seen[i].key.vk_code, vk);
    EXPECT_EQ((seen[i].key.flags & kKeyExtended) != 0, extended);
    EXPECT_EQ(seen[i].key.scan_code & 0xFF, ::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC) & 0xFF);
  }
}

TEST_F(InputTest, ScanCodeRecordsTypeTheirKey) {
  EditWindow window;
  ASSERT_TRUE(window.ready());
  HookThread hook(HookThread::Kind::Keyboard);
  ASSERT_TRUE(hook.installed().has_value()) << "SetWindowsHookExW failed: " << hook.installed().error();
  const auto scan = static_cast<std::uint16_t>(::MapVirtualKeyW('C', MAPVK_VK_TO_VSC));
  ASSERT_NE(scan, 0);
  const std::vector<KeyInput> records{{0, scan, kKeyEventScanCode, 0, kMarker},
                                      {0, scan, kKeyEventScanCode | kKeyEventKeyUp, 0, kMarker}};
  ASSERT_EQ(input_->send_key_input(records), records.size());
  ASSERT_TRUE(pump_until([] { return hook_log().size() >= 2; })) << "the hook saw " << hook_log().size();
  hook.stop();
  const auto seen = hook_log().take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].key.scan_code, scan);
  EXPECT_NE(seen[0].key.flags & kKeyInjected, 0u);
  // Windows maps the scan code to its key before the hook; Wine 8 hands the record on with no key at all.
  if (seen[0].key.vk_code == 0) {
    pump_until([&] { return !text_of(window.edit()).empty(); }, 2000);
    EXPECT_EQ(text_of(window.edit()), L"") << "a character arrived although the hook saw no key";
    OSTREL_WINE_GAP("KEYEVENTF_SCANCODE records are not mapped to virtual keys (the hook saw key 0 and no "
                    "character arrived); the program never sends them");
  }
  EXPECT_EQ(seen[0].key.vk_code, static_cast<std::uint32_t>('C'));
  EXPECT_TRUE(window.text_becomes(L"c"));
}

TEST_F(InputTest, HooksComeAndGoWithTheirThreads) {
  // Many more hooks than the program ever holds at once, removed or left to their ending threads in turn.
  for (int i = 0; i < 80; ++i) {
    HookThread hook(i % 2 == 0 ? HookThread::Kind::Keyboard : HookThread::Kind::Mouse, i % 4 < 2);
    ASSERT_TRUE(hook.installed().has_value()) << "round " << i << ": error " << hook.installed().error();
  }
  // A hook installed after them sees each key once: no earlier hook's procedure runs for it.
  HookThread hook(HookThread::Kind::Keyboard);
  ASSERT_TRUE(hook.installed().has_value());
  constexpr std::uint16_t kVkF13 = 0x7C;
  const std::vector<KeyInput> records{vk_down(kVkF13), vk_up(kVkF13)};
  ASSERT_EQ(input_->send_key_input(records), records.size());
  ASSERT_TRUE(pump_until([] { return hook_log().size() >= 2; }));
  hook.stop();
  const auto seen = hook_log().take();
  EXPECT_EQ(seen[0].message, kWmKeyDown);
  EXPECT_EQ(seen[1].message, kWmKeyUp);
  EXPECT_EQ(seen.size(), 2u);
  // A handle that names no hook.
  EXPECT_FALSE(input_->unhook(0));
}

TEST_F(InputTest, PointerMovesToAbsolutePoints) {
  const int left = ::GetSystemMetrics(SM_XVIRTUALSCREEN), top = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int width = ::GetSystemMetrics(SM_CXVIRTUALSCREEN), height = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  ASSERT_GT(width, 1);
  const POINT points[] = {{left, top},
                          {left + width / 2, top + height / 2},
                          {left + 37, top + height - 41},
                          {left + width - 1, top + height - 1}};
  for (const POINT& p : points) {
    SCOPED_TRACE(::testing::Message() << "to " << p.x << "," << p.y);
    const auto record = move_to(p.x, p.y);
    ASSERT_EQ(input_->send_input({&record, 1}), 1u) << "last error " << input_->last_input_error();
    // The normalised coordinate (0..65535 over the desktop) comes back within a pixel.
    std::optional<ScreenPoint> at;
    EXPECT_TRUE(pump_until([&] {
      at = input_->cursor_pos();
      return at && std::abs(at->x - p.x) <= 1 && std::abs(at->y - p.y) <= 1;
    })) << "cursor at " << (at ? at->x : -1) << "," << (at ? at->y : -1);
  }
}

TEST_F(InputTest, MouseHookSeesMovesClicksAndTheWheel) {
  EditWindow window;
  ASSERT_TRUE(window.ready());
  HookThread hook(HookThread::Kind::Mouse);
  ASSERT_TRUE(hook.installed().has_value()) << "SetWindowsHookExW failed: " << hook.installed().error();
  RECT r{};
  ::GetWindowRect(window.edit(), &r);
  const POINT target{r.left + 50, r.top + 60};
  const std::vector<MouseInput> records{move_to(target.x, target.y), button(kMouseLeftDown), button(kMouseLeftUp),
                                        button(kMouseRightDown), button(kMouseRightUp),
                                        MouseInput{0, 0, static_cast<std::uint32_t>(-WHEEL_DELTA), kMouseWheel, 0,
                                                   kMarker}};
  ASSERT_EQ(input_->send_input(records), records.size());
  ASSERT_TRUE(pump_until([&] { return hook_log().size() >= records.size(); })) << "the hook saw " << hook_log().size();
  // A right click opens the edit control's menu; Escape closes it.
  ::SendMessageW(window.edit(), WM_CANCELMODE, 0, 0);
  hook.stop();
  const auto seen = hook_log().take();
  ASSERT_EQ(seen.size(), records.size());
  const std::uintptr_t messages[] = {0x0200, 0x0201, 0x0202, kWmRButtonDown, kWmRButtonUp, kWmMouseWheel};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "event " << i);
    EXPECT_EQ(seen[i].message, messages[i]);
    EXPECT_NE(seen[i].mouse.flags & kMouseEventInjected, 0u);
    EXPECT_LE(std::abs(seen[i].mouse.pt.x - target.x), 1);
    EXPECT_LE(std::abs(seen[i].mouse.pt.y - target.y), 1);
  }
  EXPECT_EQ(static_cast<std::int16_t>(HIWORD(seen[5].mouse.mouse_data)), -WHEEL_DELTA);
}

TEST_F(InputTest, ClickPlacesTheCaretAndTheWheelScrolls) {
  EditWindow window;
  ASSERT_TRUE(window.ready());
  std::wstring lines;
  for (int i = 0; i < 200; ++i) lines += L"line " + std::to_wstring(i) + L"\r\n";
  window.set_text(lines);
  ::SendMessageW(window.edit(), EM_SETSEL, 0, 0);
  // Before the 'n' of "line 1" on the second line: index 8 + 2.
  const int index = 10;
  const POINT p = point_before_char(window.edit(), index);
  const std::vector<MouseInput> click{move_to(p.x, p.y), button(kMouseLeftDown), button(kMouseLeftUp)};
  ASSERT_EQ(input_->send_input(click), click.size());
  EXPECT_TRUE(pump_until([&] { return selection_of(window.edit()) == std::pair(index, index); }))
      << "caret at " << selection_of(window.edit()).first;

  const MouseInput wheel{0, 0, static_cast<std::uint32_t>(-3 * WHEEL_DELTA), kMouseWheel, 0, kMarker};
  ASSERT_EQ(input_->send_input({&wheel, 1}), 1u);
  EXPECT_TRUE(pump_until([&] { return ::SendMessageW(window.edit(), EM_GETFIRSTVISIBLELINE, 0, 0) > 0; }))
      << "the wheel did not scroll the control";
}

// notepad.exe, started for the test and ended after it.
class Notepad {
 public:
  Notepad() {
    std::wstring command = L"notepad.exe";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_))
      return;
    ::WaitForInputIdle(info_.hProcess, kWaitMs);
    pump_until([&] {
      ::EnumWindows(
          [](HWND w, LPARAM self) -> BOOL {
            auto* n = reinterpret_cast<Notepad*>(self);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(w, &pid);
            if (pid != n->info_.dwProcessId || !::IsWindowVisible(w)) return TRUE;
            n->frame_ = w;
            return FALSE;
          },
          reinterpret_cast<LPARAM>(this));
      if (frame_ != nullptr) edit_ = ::FindWindowExW(frame_, nullptr, L"Edit", nullptr);
      return edit_ != nullptr;
    });
    if (edit_ == nullptr) return;
    ::SetForegroundWindow(frame_);
    pump_until([&] { return ::GetForegroundWindow() == frame_; });
  }
  ~Notepad() {
    if (info_.hProcess == nullptr) return;
    // Edited text would make it ask whether to save.
    ::TerminateProcess(info_.hProcess, 0);
    ::WaitForSingleObject(info_.hProcess, kWaitMs);
    ::CloseHandle(info_.hProcess);
    ::CloseHandle(info_.hThread);
  }
  Notepad(const Notepad&) = delete;
  Notepad& operator=(const Notepad&) = delete;

  HWND frame() const { return frame_; }
  HWND edit() const { return edit_; }

 private:
  PROCESS_INFORMATION info_{};
  HWND frame_ = nullptr;
  HWND edit_ = nullptr;
};

TEST_F(InputTest, NotepadTakesTypedTextChordsAndClicks) {
  Notepad notepad;
  ASSERT_NE(notepad.edit(), nullptr) << "no notepad window with an edit control";
  ASSERT_EQ(::GetForegroundWindow(), notepad.frame());
  const std::wstring text = L"Caf\u00E9 na\u00EFve \u00C5ngstr\u00F6m \U0001D11E";
  const auto records = unicode_records(text);
  ASSERT_EQ(input_->send_key_input(records), records.size());
  EXPECT_TRUE(pump_until([&] { return text_of(notepad.edit()) == text; }))
      << "notepad holds " << text_of(notepad.edit()).size() << " units";

  const int length = static_cast<int>(text.size());
  const std::vector<KeyInput> select_all{vk_down(kVkControl), vk_down('A'), vk_up('A'), vk_up(kVkControl)};
  ASSERT_EQ(input_->send_key_input(select_all), select_all.size());
  EXPECT_TRUE(pump_until([&] { return selection_of(notepad.edit()) == std::pair(0, length); }));

  // A click before "na" of "naïve" puts the caret there.
  const int index = 5;
  const POINT p = point_before_char(notepad.edit(), index);
  const std::vector<MouseInput> click{move_to(p.x, p.y), button(kMouseLeftDown), button(kMouseLeftUp)};
  ASSERT_EQ(input_->send_input(click), click.size());
  EXPECT_TRUE(pump_until([&] { return selection_of(notepad.edit()) == std::pair(index, index); }))
      << "caret at " << selection_of(notepad.edit()).first << ".." << selection_of(notepad.edit()).second;
}

}  // namespace
}  // namespace ostrel::platform
