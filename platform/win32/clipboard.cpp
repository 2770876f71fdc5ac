// The system clipboard on the Windows API: opened with a message-only window of the calling thread, Unicode
// text in movable global blocks, and format listeners. Every failure is the system's own error code.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/clipboard.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32::clipboard_detail {
namespace {

constexpr std::uint32_t kErrorInvalidHandle = 6;

// The calling thread's last error, or `fallback` when a failing call left none.
std::uint32_t last_error_or(std::uint32_t fallback) {
  const DWORD code = ::GetLastError();
  return code != 0 ? static_cast<std::uint32_t>(code) : fallback;
}

HGLOBAL as_block(std::uint64_t block) { return reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(block)); }

// The window the calling thread holds the clipboard open with, from the open to the close. SetClipboardData
// fails after an EmptyClipboard done without one, since the clipboard then has no owner.
thread_local HWND t_clipboard_window = nullptr;

void destroy_clipboard_window() {
  if (t_clipboard_window != nullptr) ::DestroyWindow(std::exchange(t_clipboard_window, nullptr));
}

class WinClipboard final : public Clipboard {
 public:
  std::expected<void, std::uint32_t> open() override {
    if (t_clipboard_window == nullptr) {
      ::SetLastError(0);
      t_clipboard_window = ::CreateWindowExW(0, L"STATIC", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                             ::GetModuleHandleW(nullptr), nullptr);
      if (t_clipboard_window == nullptr) return std::unexpected(last_error_or(kErrorNotEnoughMemory));
    }
    // OpenClipboard does not wait for another holder: it fails at once, and the callers decide on retries.
    ::SetLastError(0);
    if (::OpenClipboard(t_clipboard_window)) return {};
    const auto code = last_error_or(kErrorAccessDenied);
    destroy_clipboard_window();
    return std::unexpected(code);
  }

  // The system refuses a close from a thread that has not opened it, which leaves another holder's open alone.
  // The window goes with the close: what it put on the clipboard stays there.
  void close() override {
    ::CloseClipboard();
    destroy_clipboard_window();
  }

  std::expected<void, std::uint32_t> empty() override {
    ::SetLastError(0);
    if (::EmptyClipboard()) return {};
    return std::unexpected(last_error_or(kErrorClipboardNotOpen));
  }

  std::expected<void, std::uint32_t> set_text(const std::u16string& units) override {
    // The format is a zero-terminated text; a caller's text without its zero unit still gets one.
    const bool terminated = !units.empty() && units.back() == u'\0';
    const std::size_t count = units.size() + (terminated ? 0 : 1);
    auto block = alloc_block(count * sizeof(char16_t));
    if (!block) return std::unexpected(block.error());
    auto* bytes = lock_block(*block);
    if (bytes == nullptr) {
      const auto code = last_error_or(kErrorInvalidHandle);
      free_block(*block);
      return std::unexpected(code);
    }
    std::memcpy(bytes, units.data(), units.size() * sizeof(char16_t));
    if (!terminated) std::memset(bytes + units.size() * sizeof(char16_t), 0, sizeof(char16_t));
    unlock_block(*block);
    auto set = set_block(CF_UNICODETEXT, *block);
    if (!set) free_block(*block);
    return set;
  }

  std::expected<std::u16string, std::uint32_t> get_text(std::size_t max_units) override {
    ::SetLastError(0);
    HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) {
      const auto code = last_error_or(kErrorNotFound);
      if (code == kErrorClipboardNotOpen) return std::unexpected(code);
      // The system's code for a missing format differs between versions; callers are told "not found".
      if (!::IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::unexpected(kErrorNotFound);
      return std::unexpected(code);
    }
    const auto* units = static_cast<const char16_t*>(::GlobalLock(data));
    if (units == nullptr) return std::unexpected(last_error_or(kErrorInvalidHandle));
    // Another program's block need not end in a zero unit: the block's size bounds the read too.
    const std::size_t held = ::GlobalSize(data) / sizeof(char16_t);
    const std::size_t limit = std::min(held, max_units);
    const auto* end = std::find(units, units + limit, u'\0');
    std::u16string out(units, end);
    ::GlobalUnlock(data);
    return out;
  }

  std::vector<ClipboardFormat> formats() override {
    std::vector<ClipboardFormat> out;
    if (::IsClipboardFormatAvailable(CF_UNICODETEXT)) out.push_back(ClipboardFormat::Text);
    if (::IsClipboardFormatAvailable(CF_DIB) || ::IsClipboardFormatAvailable(CF_DIBV5) ||
        ::IsClipboardFormatAvailable(CF_BITMAP))
      out.push_back(ClipboardFormat::Image);
    if (::IsClipboardFormatAvailable(CF_HDROP)) out.push_back(ClipboardFormat::Files);
    return out;
  }

  std::expected<std::uint64_t, std::uint32_t> alloc_block(std::size_t bytes) override {
    ::SetLastError(0);
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block == nullptr) return std::unexpected(last_error_or(kErrorNotEnoughMemory));
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(block));
  }

  std::uint8_t* lock_block(std::uint64_t block) override {
    if (block == 0) return nullptr;
    return static_cast<std::uint8_t*>(::GlobalLock(as_block(block)));
  }

  void unlock_block(std::uint64_t block) override {
    if (block != 0) ::GlobalUnlock(as_block(block));
  }

  void free_block(std::uint64_t block) override {
    if (block != 0) ::GlobalFree(as_block(block));
  }

  std::expected<void, std::uint32_t> set_block(std::uint32_t format, std::uint64_t block) override {
    // A null handle would ask for delayed rendering, which nothing here answers.
    if (block == 0) return std::unexpected(kErrorInvalidHandle);
    ::SetLastError(0);
    if (::SetClipboardData(format, as_block(block)) != nullptr) return {};
    return std::unexpected(last_error_or(kErrorInvalidHandle));
  }

  std::expected<void, std::uint32_t> add_format_listener(std::uint64_t hwnd) override {
    ::SetLastError(0);
    if (::AddClipboardFormatListener(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(hwnd)))) return {};
    return std::unexpected(last_error_or(kErrorInvalidWindowHandle));
  }

  std::optional<std::vector<std::uint8_t>> registered_data(const std::string& name, std::size_t max_bytes) override {
    const std::wstring wide_name(name.begin(), name.end());  // the names asked for are ASCII
    const UINT format = ::RegisterClipboardFormatW(wide_name.c_str());
    if (format == 0 || !::IsClipboardFormatAvailable(format)) return std::nullopt;
    std::vector<std::uint8_t> out;
    HANDLE data = ::GetClipboardData(format);
    if (data == nullptr) return out;
    const auto* bytes = static_cast<const std::uint8_t*>(::GlobalLock(data));
    if (bytes == nullptr) return out;
    out.assign(bytes, bytes + std::min<std::size_t>(::GlobalSize(data), max_bytes));
    ::GlobalUnlock(data);
    return out;
  }
};

}  // namespace
}  // namespace ostrel::platform::win32::clipboard_detail

namespace ostrel::platform::win32 {

std::shared_ptr<Clipboard> make_clipboard() { return std::make_shared<clipboard_detail::WinClipboard>(); }

}  // namespace ostrel::platform::win32
