#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/second_process.hpp"
#include "daemon/tools/files/clipboard_history.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

// The error of a call, 0 for success.
template <class T>
std::uint32_t code_of(const std::expected<T, std::uint32_t>& r) {
  return r ? 0 : r.error();
}

// Wine's clipboard manager opens the clipboard for a moment after each change: the tests wait for their turn
// (open itself never waits).
void open_when_free(Clipboard& board) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto opened = board.open();
    if (opened) return;
    ASSERT_EQ(opened.error(), kErrorAccessDenied);
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the clipboard stayed busy";
    std::this_thread::sleep_for(10ms);
  }
}

void put_text(Clipboard& board, const std::u16string& units) {
  open_when_free(board);
  ASSERT_TRUE(board.empty());
  ASSERT_TRUE(board.set_text(units));
  board.close();
}

void clear(Clipboard& board) {
  open_when_free(board);
  ASSERT_TRUE(board.empty());
  board.close();
}

// What another program reads: the Unicode text's units up to its zero unit.
std::u16string raw_text() {
  std::u16string out;
  if (!::OpenClipboard(nullptr)) return u"<busy>";
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const char16_t*>(::GlobalLock(data))) {
      out = p;
      ::GlobalUnlock(data);
    }
  }
  ::CloseClipboard();
  return out;
}

// A movable block holding `bytes`, for SetClipboardData.
HGLOBAL block_of(const void* bytes, std::size_t size) {
  HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, size);
  if (block == nullptr) return nullptr;
  std::memcpy(::GlobalLock(block), bytes, size);
  ::GlobalUnlock(block);
  return block;
}

// The second process, as a password manager copying a secret: "copy-marked READY RELEASE TEXT NAME=VALUE...",
// each registered format NAME holding the DWORD VALUE beside the text, set under its own window; it holds on
// until released. Exit code 0 when everything was set.
[[maybe_unused]] const bool kCopyMarked = [] {
  auto args = testing::win32::role_arguments(L"copy-marked");
  if (!args) return false;
  if (args->size() < 3) ::ExitProcess(2);
  HWND owner = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  bool opened = false;
  for (int i = 0; i < 3000 && !opened; ++i) {
    opened = ::OpenClipboard(owner);
    if (!opened) ::Sleep(10);
  }
  if (!opened || !::EmptyClipboard()) ::ExitProcess(3);
  const std::wstring& text = (*args)[2];
  bool ok = ::SetClipboardData(CF_UNICODETEXT, block_of(text.c_str(), (text.size() + 1) * sizeof(wchar_t))) != nullptr;
  for (std::size_t i = 3; i < args->size(); ++i) {
    const auto& mark = (*args)[i];
    const auto eq = mark.find(L'=');
    const DWORD value = std::wcstoul(mark.c_str() + eq + 1, nullptr, 10);
    const UINT format = ::RegisterClipboardFormatW(mark.substr(0, eq).c_str());
    ok = ok && format != 0 && ::SetClipboardData(format, block_of(&value, sizeof value)) != nullptr;
  }
  ::CloseClipboard();
  testing::win32::signal_ready(*args);
  testing::win32::wait_release(*args);
  ::ExitProcess(ok ? 0 : 4);
}();

// Another program's marks on its copy are read back as it set them, and decide whether the clipboard history
// may keep the copy.
TEST(ClipboardTest, MarksOfAnotherProgramKeepItsCopyOutOfTheHistory) {
  auto board = win32::make_clipboard();
  struct Case {
    std::vector<std::wstring> marks;
    bool kept_out;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{L"ExcludeClipboardContentFromMonitorProcessing=1"}, true},
      {{L"CanIncludeInClipboardHistory=0"}, true},
      {{L"CanIncludeInClipboardHistory=1"}, false},
      {{L"CanUploadToCloudClipboard=0"}, true},
      {{L"CanIncludeInClipboardHistory=1", L"CanUploadToCloudClipboard=1"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> args = {L"hunter2"};
    args.insert(args.end(), c.marks.begin(), c.marks.end());
    testing::win32::SecondProcess copier(L"copy-marked", args);
    ASSERT_TRUE(copier.started());
    ASSERT_TRUE(copier.wait_ready());
    open_when_free(*board);
    EXPECT_EQ(actuator::clipboard_history::marked_private(*board), c.kept_out) << c.marks.size();
    for (const auto& mark : c.marks) {
      const auto eq = mark.find(L'=');
      const std::string name(mark.begin(), mark.begin() + static_cast<std::ptrdiff_t>(eq));
      auto data = board->registered_data(name, 16);
      ASSERT_TRUE(data) << name;
      ASSERT_EQ(data->size() >= 4, true) << name;
      EXPECT_EQ((*data)[0], mark.back() == L'1' ? 1 : 0) << name;
    }
    if (c.marks.empty()) {
      EXPECT_FALSE(board->registered_data("CanIncludeInClipboardHistory", 4));
    }
    board->close();
    EXPECT_EQ(copier.wait_exit(), 0u);
  }
  clear(*board);
}

TEST(ClipboardTest, TextRoundTripsInUnitsUpToTheZeroAndTheLimit) {
  auto board = win32::make_clipboard();
  const std::u16string text = u"Gr\u00FC\u00DFe \U0001F600 \u65E5\u672C";
  struct Case {
    const char* what;
    std::u16string set;
    std::size_t max_units;
    std::u16string read;
  };
  const Case cases[] = {
      {"non-ASCII and a pair of surrogates", text + u'\0', 1 << 20, text},
      {"cut to the limit", text + u'\0', 3, u"Gr\u00FC"},
      {"a limit inside a surrogate pair keeps its first half", text + u'\0', 7, u"Gr\u00FC\u00DFe \xD83D"},
      {"no units at all", text + u'\0', 0, u""},
      {"ends at the first zero unit", std::u16string(u"ab\0cd\0", 6), 100, u"ab"},
      {"the empty text", std::u16string(1, u'\0'), 100, u""},
      {"a text given without its zero unit", u"plain", 100, u"plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_text(*board, c.set);
    open_when_free(*board);
    auto read = board->get_text(c.max_units);
    board->close();
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.read);
    EXPECT_EQ(board->formats(), std::vector<ClipboardFormat>{ClipboardFormat::Text});
  }
  // Other programs see the standard Unicode text format.
  put_text(*board, text + u'\0');
  EXPECT_EQ(raw_text(), text);
}

TEST(ClipboardTest, EmptyClipboardHoldsNothingAndCallsNeedTheOpen) {
  auto board = win32::make_clipboard();
  put_text(*board, u"to be dropped");
  clear(*board);
  EXPECT_TRUE(board->formats().empty());
  open_when_free(*board);
  auto read = board->get_text(100);
  board->close();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), kErrorNotFound);

  // Without this thread's open, nothing changes and the system says why.
  EXPECT_EQ(code_of(board->get_text(100)), kErrorClipboardNotOpen);
  EXPECT_EQ(code_of(board->empty()), kErrorClipboardNotOpen);
  EXPECT_EQ(code_of(board->set_text(u"x")), kErrorClipboardNotOpen);
  EXPECT_TRUE(board->formats().empty());
  board->close();  // a close without an open does nothing
}

LRESULT CALLBACK plain_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND message_window() {
  static const ATOM cls = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = plain_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ClipboardTestWindow";
    return ::RegisterClassW(&wc);
  }();
  return ::CreateWindowExW(0, MAKEINTATOM(cls), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr),
                           nullptr);
}

// Another thread holds the clipboard open, as a program does for its copy (with a window of its own: Wine lets
// a second open without a window in while the first has none either), until `release()`.
class Holder {
 public:
  Holder() {
    thread_ = std::thread([this] {
      HWND own = message_window();
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!::OpenClipboard(own) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      ::SetEvent(opened_);
      ::WaitForSingleObject(release_, INFINITE);
      ::CloseClipboard();
      ::DestroyWindow(own);
    });
  }
  ~Holder() {
    release();
    ::CloseHandle(opened_);
    ::CloseHandle(release_);
  }
  bool wait_opened() { return ::WaitForSingleObject(opened_, 60000) == WAIT_OBJECT_0; }
  void release() {
    ::SetEvent(release_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  HANDLE opened_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread thread_;
};

// SetClipboardData after EmptyClipboard needs an owner: the open names a window of the calling thread, which
// owns what the program puts there and goes with the close, the text staying.
TEST(ClipboardTest, TheOpenHasAWindowOfTheCallingThreadUntilTheClose) {
  auto board = win32::make_clipboard();
  open_when_free(*board);
  HWND window = ::GetOpenClipboardWindow();
  ASSERT_NE(window, nullptr) << "opened without an owner window";
  EXPECT_EQ(::GetWindowThreadProcessId(window, nullptr), ::GetCurrentThreadId());
  ASSERT_TRUE(board->empty().has_value());
  EXPECT_EQ(::GetClipboardOwner(), window);
  ASSERT_TRUE(board->set_text(u"owned").has_value());
  board->close();
  EXPECT_FALSE(::IsWindow(window));
  open_when_free(*board);
  EXPECT_EQ(board->get_text(100), std::u16string(u"owned"));
  board->close();
}

TEST(ClipboardTest, AnotherThreadsOpenIsRefusedAtOnceAndKeptUntilItCloses) {
  auto board = win32::make_clipboard();
  Holder holder;
  ASSERT_TRUE(holder.wait_opened());
  // The holder waits for us: an open that waited for it would never return.
  auto refused = board->open();
  if (refused) board->close();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kErrorAccessDenied);
  // This thread's close must not end the holder's open.
  board->close();
  EXPECT_EQ(code_of(board->open()), kErrorAccessDenied);
  holder.release();
  open_when_free(*board);
  board->close();
}

// Waits (pumping this thread's queue) for a message to `hwnd`; false when none came in time.
bool message_arrives(HWND hwnd, UINT wanted, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.hwnd == hwnd && msg.message == wanted) return true;
      ::DispatchMessageW(&msg);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
  }
  return false;
}

TEST(ClipboardTest, FormatListenerHearsAnotherThreadsChange) {
  auto board = win32::make_clipboard();
  HWND hwnd = message_window();
  ASSERT_NE(hwnd, nullptr);
  auto listening = board->add_format_listener(reinterpret_cast<std::uintptr_t>(hwnd));
  ASSERT_TRUE(listening.has_value()) << listening.error();
  // Updates from before this point (other tests, the clipboard manager) are not the one we wait for.
  message_arrives(hwnd, kWmClipboardUpdate, 1s);

  std::thread writer([&] { put_text(*board, u"from another thread"); });
  writer.join();
  EXPECT_TRUE(message_arrives(hwnd, kWmClipboardUpdate, 60s)) << "no WM_CLIPBOARDUPDATE came";
  open_when_free(*board);
  EXPECT_EQ(board->get_text(100).value_or(u"<none>"), u"from another thread");
  board->close();

  ::RemoveClipboardFormatListener(hwnd);
  ::DestroyWindow(hwnd);
  EXPECT_EQ(code_of(board->add_format_listener(0)), kErrorInvalidWindowHandle);
}

// A 2 × 1 CF_DIB: the 40-byte header, then one bottom-up row of blue-green-red-x pixels.
std::vector<std::uint8_t> small_dib() {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = 2;
  h.biHeight = 1;
  h.biPlanes = 1;
  h.biBitCount = 32;
  h.biCompression = BI_RGB;
  h.biSizeImage = 8;
  std::vector<std::uint8_t> out(sizeof h + 8);
  std::memcpy(out.data(), &h, sizeof h);
  const std::uint8_t pixels[8] = {0xFF, 0, 0, 0, 0, 0, 0xFF, 0};  // blue, red
  std::memcpy(out.data() + sizeof h, pixels, 8);
  return out;
}

// CF_HDROP naming one file.
std::vector<std::uint8_t> one_file_drop() {
  DROPFILES d{};
  d.pFiles = sizeof d;
  d.fWide = TRUE;
  const wchar_t names[] = L"C:\\windows\\win.ini\0";  // the list ends with a second zero
  std::vector<std::uint8_t> out(sizeof d + sizeof names);
  std::memcpy(out.data(), &d, sizeof d);
  std::memcpy(out.data() + sizeof d, names, sizeof names);
  return out;
}

TEST(ClipboardTest, BlocksBecomeTheClipboardsContentOfTheirFormat) {
  auto board = win32::make_clipboard();
  struct Case {
    const char* what;
    std::uint32_t format;
    std::vector<std::uint8_t> bytes;
    ClipboardFormat kind;
  };
  const Case cases[] = {
      {"a bitmap as the drawing stamp pastes it", kCfDib, small_dib(), ClipboardFormat::Image},
      {"a file list", CF_HDROP, one_file_drop(), ClipboardFormat::Files},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_when_free(*board);
    ASSERT_TRUE(board->empty());
    auto block = board->alloc_block(c.bytes.size());
    ASSERT_TRUE(block.has_value()) << block.error();
    ASSERT_NE(*block, 0u);
    std::uint8_t* bytes = board->lock_block(*block);
    ASSERT_NE(bytes, nullptr);
    std::memcpy(bytes, c.bytes.data(), c.bytes.size());
    board->unlock_block(*block);
    auto set = board->set_block(c.format, *block);
    ASSERT_TRUE(set.has_value()) << set.error();
    board->close();

    const auto held = board->formats();
    EXPECT_NE(std::find(held.begin(), held.end(), c.kind), held.end());
    EXPECT_EQ(std::find(held.begin(), held.end(), ClipboardFormat::Text), held.end());
    // Read back as another program would.
    open_when_free(*board);
    HANDLE data = ::GetClipboardData(c.format);
    ASSERT_NE(data, nullptr);
    const auto* p = static_cast<const std::uint8_t*>(::GlobalLock(data));
    ASSERT_NE(p, nullptr);
    ASSERT_GE(::GlobalSize(data), c.bytes.size());
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + c.bytes.size()), c.bytes);
    ::GlobalUnlock(data);
    EXPECT_EQ(code_of(board->get_text(100)), kErrorNotFound);
    board->close();
  }

  // Refused blocks stay the caller's: no open, or no block at all (which would ask for delayed rendering).
  auto block = board->alloc_block(16);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(code_of(board->set_block(kCfDib, *block)), kErrorClipboardNotOpen);
  board->free_block(*block);
  open_when_free(*board);
  EXPECT_FALSE(board->set_block(kCfDib, 0).has_value());
  board->close();
}

}  // namespace
}  // namespace ostrel::platform
