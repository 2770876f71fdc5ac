#pragma once
// Stand-in processes: the executables behind the desktop's windows, by process id. A test or the scene gives
// each process its image path (any length, and not necessarily valid UTF-16) or makes opening it fail.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/processes.hpp"

namespace ostrel::platform::sim {

class Timeline;

class SimProcesses : public Processes, public std::enable_shared_from_this<SimProcesses> {
 public:
  // ERROR_INVALID_PARAMETER: what OpenProcess answers for an id that names no process.
  static constexpr std::uint32_t kNoSuchProcess = 87;
  // The program's own process, with an image path of its own.
  SimProcesses();

  // The whole path, however long; the process's refusal code; kNoSuchProcess for an unknown id.
  std::expected<std::u16string, std::uint32_t> image_path(std::uint32_t process_id) override;
  std::expected<std::vector<std::uint32_t>, std::uint32_t> enum_processes(std::size_t capacity) override;
  std::expected<std::unique_ptr<ProcessQuery>, std::uint32_t> open_limited(std::uint32_t process_id) override;
  std::uint32_t processor_count() override;

  // What the process status calls see of a process: it runs `cores` processors' worth of CPU time (0.5: half of
  // one) from now on, on top of `cpu_time` (100-nanosecond units), with a working set of `working_set` bytes.
  // A process without figures reads as idle with an empty working set.
  struct Figures {
    double cores = 0;
    std::uint64_t cpu_time = 0;
    std::uint64_t working_set = 0;
    bool times_fail = false;   // GetProcessTimes fails
    bool memory_fail = false;  // GetProcessMemoryInfo fails
  };
  void set_figures(std::uint32_t process_id, Figures f);
  // A process starts: its image path (UTF-8) and its figures.
  void start(std::uint32_t process_id, std::string_view image, Figures f);
  void start(std::uint32_t process_id, std::string_view image) { start(process_id, image, Figures()); }
  void set_processor_count(std::uint32_t n);
  // EnumProcesses fails with this Win32 code (0: it answers again).
  void fail_enumeration(std::uint32_t code);
  // The clock that CPU times advance with, in milliseconds (by default the steady clock).
  void set_time_source(std::function<std::int64_t()> steady_ms);
  // The "processes" scene key (see README.md).
  void apply_scene(const nlohmann::json& scene);
  // The timeline's "process_start" (the keys of a scene process) and "process_end" ({"pid": N}).
  void add_to(Timeline& timeline);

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
  struct Running {
    Figures f;
    std::int64_t since = 0;
  };
  std::map<std::uint32_t, Running> figures_;
  std::uint32_t processors_ = 8;
  std::uint32_t enum_error_ = 0;
  std::function<std::int64_t()> now_;
  std::int64_t now_locked() const;
  void start_from(const nlohmann::json& p);
  friend class SimProcessQuery;
};

// UTF-8 to UTF-16 for scene texts (each maximal invalid part becomes one U+FFFD).
std::u16string utf16_from_utf8(std::string_view text);

}  // namespace ostrel::platform::sim
