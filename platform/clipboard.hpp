#pragma once
// The system clipboard: one holder at a time, text as UTF-16 units, and which kinds of content it holds.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

// Kinds of content a clipboard can hold at once.
enum class ClipboardFormat { Text, Image, Files };

// Win32 error codes the clipboard reports.
inline constexpr std::uint32_t kErrorAccessDenied = 5;         // another holder has it open
inline constexpr std::uint32_t kErrorClipboardNotOpen = 1418;  // a call without an open of this thread
inline constexpr std::uint32_t kErrorNotFound = 1168;          // no content of the asked format
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;      // a memory block could not be allocated

// CF_DIB: a BITMAPINFOHEADER followed by the pixel rows.
inline constexpr std::uint32_t kCfDib = 8;

// Posted to a clipboard format listener's window after the content changed.
inline constexpr std::uint32_t kWmClipboardUpdate = 0x031D;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Opens the clipboard for the calling thread, with a window of that thread as the owner of what it puts there
  // (the window goes with the close); fails (ERROR_ACCESS_DENIED) while another thread or program holds it open.
  // Never waits.
  virtual std::expected<void, std::uint32_t> open() = 0;
  // Releases an open of the calling thread; a close without one does nothing.
  virtual void close() = 0;
  // Drops every format. Needs the calling thread's open.
  virtual std::expected<void, std::uint32_t> empty() = 0;
  // Sets the Unicode text format to these units, the terminating zero unit included. Needs the open.
  virtual std::expected<void, std::uint32_t> set_text(const std::u16string& units) = 0;
  // The Unicode text's units before the first zero unit, at most `max_units` of them. Needs the open; fails
  // when the clipboard holds no text.
  virtual std::expected<std::u16string, std::uint32_t> get_text(std::size_t max_units) = 0;
  // The kinds of content it holds now; needs no open.
  virtual std::vector<ClipboardFormat> formats() = 0;
  // GlobalAlloc(GMEM_MOVEABLE): a movable memory block of `bytes` bytes; never 0.
  virtual std::expected<std::uint64_t, std::uint32_t> alloc_block(std::size_t bytes) = 0;
  // GlobalLock: the block's bytes until the matching unlock; null when it cannot be locked.
  virtual std::uint8_t* lock_block(std::uint64_t block) = 0;
  virtual void unlock_block(std::uint64_t block) = 0;
  // GlobalFree of a block the clipboard did not take over.
  virtual void free_block(std::uint64_t block) = 0;
  // SetClipboardData: the block becomes the clipboard's content of that format and the clipboard's to free.
  // Needs the open.
  virtual std::expected<void, std::uint32_t> set_block(std::uint32_t format, std::uint64_t block) = 0;
  // AddClipboardFormatListener: the window is posted kWmClipboardUpdate after each change of the content.
  virtual std::expected<void, std::uint32_t> add_format_listener(std::uint64_t hwnd) = 0;
  // The data of the registered format of that name (RegisterClipboardFormatW), at most `max_bytes` of it; none
  // when the content holds no such format, and no bytes when it holds it without data that can be read. Needs
  // the open.
  virtual std::optional<std::vector<std::uint8_t>> registered_data(const std::string& name, std::size_t max_bytes) = 0;
};

}  // namespace ostrel::platform
