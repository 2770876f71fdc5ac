#pragma once
// The stand-in clipboard: content the test or the program put there, and a switch that makes another
// program hold it open.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/messages.hpp"

namespace ostrel::platform::sim {

class SimClipboard : public Clipboard {
 public:
  std::expected<void, std::uint32_t> open() override;
  void close() override;
  std::expected<void, std::uint32_t> empty() override;
  std::expected<void, std::uint32_t> set_text(const std::u16string& units) override;
  std::expected<std::u16string, std::uint32_t> get_text(std::size_t max_units) override;
  std::vector<ClipboardFormat> formats() override;
  std::expected<std::uint64_t, std::uint32_t> alloc_block(std::size_t bytes) override;
  std::uint8_t* lock_block(std::uint64_t block) override;
  void unlock_block(std::uint64_t block) override;
  void free_block(std::uint64_t block) override;
  std::expected<void, std::uint32_t> set_block(std::uint32_t format, std::uint64_t block) override;
  std::expected<void, std::uint32_t> add_format_listener(std::uint64_t hwnd) override;
  std::optional<std::vector<std::uint8_t>> registered_data(const std::string& name, std::size_t max_bytes) override;

  // The calls a test can make fail one by one.
  enum class Call { Open, Empty, Alloc, Lock, SetBlock };
  // While set, the call fails with this Win32 error code (a lock answers null); none lets it succeed again.
  void fail_call(Call call, std::optional<std::uint32_t> error);

  // Where change notifications are posted.
  void connect(std::weak_ptr<Messages> messages);
  // The windows registered as format listeners.
  std::vector<std::uint64_t> listeners() const;

  // Registered formats by name with their data, as a copying program adds them beside its text (a password
  // manager's marks).
  using Registered = std::map<std::string, std::vector<std::uint8_t>>;
  // As the user copying: replaces the whole content.
  void copy_text(const std::string& utf8, Registered registered = {});
  void copy_units(std::u16string units, Registered registered = {});  // as stored, a zero unit included or not
  void copy_image();
  void copy_files();
  void clear();
  // Another program holds the clipboard open: every open fails until it lets go.
  void set_busy(bool busy);
  // The stored text units exactly as set (terminating zero included), none without text.
  std::optional<std::u16string> units() const;
  // Whether a thread of the program holds it open now, and how many opens it made.
  bool held() const;
  int opens() const;
  // The bytes of the CF_DIB block the program set, none when the clipboard holds none.
  std::optional<std::vector<std::uint8_t>> dib() const;
  // Blocks allocated and neither freed nor taken over by the clipboard, and blocks locked now.
  std::size_t live_blocks() const;
  std::size_t locked_blocks() const;

 private:
  bool open_here() const;  // under mu_
  // Posts the update to every listener; called without mu_.
  void notify();
  mutable std::mutex mu_;
  std::optional<std::u16string> text_;
  bool image_ = false;
  std::optional<std::vector<std::uint8_t>> dib_;
  Registered registered_;
  struct Block {
    std::vector<std::uint8_t> bytes;
    int locks = 0;
  };
  std::map<std::uint64_t, Block> blocks_;
  std::uint64_t next_block_ = 0x10000;
  std::map<Call, std::uint32_t> failing_;
  bool files_ = false;
  bool busy_ = false;
  std::optional<std::thread::id> holder_;
  int opens_ = 0;
  bool changed_while_open_ = false;
  std::vector<std::uint64_t> listeners_;
  std::weak_ptr<Messages> messages_;
};

}  // namespace ostrel::platform::sim
