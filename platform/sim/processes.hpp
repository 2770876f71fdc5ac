#pragma once
// Stand-in processes: the executables behind the desktop's windows, by process id. A test or the scene gives
// each process its image path (any length, and not necessarily valid UTF-16) or makes opening it fail.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/processes.hpp"

namespace ostrel::platform::sim {

class SimProcesses : public Processes {
 public:
  // ERROR_INVALID_PARAMETER: what OpenProcess answers for an id that names no process.
  static constexpr std::uint32_t kNoSuchProcess = 87;
  // The program's own process, with an image path of its own.
  SimProcesses();

  // The whole path, however long; the process's refusal code; kNoSuchProcess for an unknown id.
  std::expected<std::u16string, std::uint32_t> image_path(std::uint32_t process_id) override;

  void set_image(std::uint32_t process_id, std::u16string path);
  // The path as UTF-8 text.
  void set_image_text(std::uint32_t process_id, std::string_view path);
  // Opening the process (or reading its path) fails with this Win32 code, e.g. 5 for a protected process.
  void refuse(std::uint32_t process_id, std::uint32_t code);
  // The process ends: its id names nothing any more.
  void remove(std::uint32_t process_id);
  // How many times the program asked for an image path.
  std::size_t queries() const;

  // The program's own process id (the one its windows report).
  static std::uint32_t own_process_id();

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::expected<std::u16string, std::uint32_t>> images_;
  std::size_t queries_ = 0;
};

// UTF-8 to UTF-16 for scene texts (invalid bytes become U+FFFD).
std::u16string utf16_from_utf8(std::string_view text);

}  // namespace ostrel::platform::sim
