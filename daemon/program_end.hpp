#pragma once
// Every end of the program does the same, whatever ends it (the run's own end, a fatal error, Ctrl+C, SIGTERM, a
// closed terminal or console, the end of the session): the children are killed with what they started, the files the program was making are
// removed, what was asked to happen at the end is done, the background writes (trace lines, database rows) get a
// bounded moment to land, and the output is flushed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace ostrel::program_end {

// How long the end waits for the background writes: what is still queued then is lost.
inline constexpr std::chrono::milliseconds kSettleLimit{1000};
// How long the end tries again to remove a file that a child killed a moment ago may still hold open.
inline constexpr std::chrono::milliseconds kRemoveRetry{500};
// How long an end asked for from outside may take in all before the process ends anyway.
inline constexpr std::chrono::milliseconds kRequestLimit{1800};

// A file the program is making that no end may leave behind: removed when the guard goes (unless kept) and by any
// end of the program that comes while it is held.
class MadeFile {
 public:
  MadeFile() = default;
  explicit MadeFile(std::filesystem::path path);
  ~MadeFile();
  MadeFile(MadeFile&& other) noexcept;
  MadeFile& operator=(MadeFile&& other) noexcept;
  MadeFile(const MadeFile&) = delete;
  MadeFile& operator=(const MadeFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The file is the program's to keep (it took its final name): the guard forgets it.
  void keep();

 private:
  void drop(bool remove);
  std::uint64_t id_ = 0;
  std::filesystem::path path_;
};

// Something done by any end of the program that comes while the guard is held (the task mode marks its task
// ended). It runs on the ending thread, after the children were killed, and may queue background writes.
class AtEnd {
 public:
  explicit AtEnd(std::function<void()> action);
  ~AtEnd();
  AtEnd(const AtEnd&) = delete;
  AtEnd& operator=(const AtEnd&) = delete;

 private:
  std::uint64_t id_;
};

// The end, once per process (a later call returns at once). Blocks the calling thread, never a runtime worker's
// task, for `settle_limit` at most while background writes are in flight.
void finish(std::chrono::milliseconds settle_limit = kSettleLimit);
// What an internal error's end can still do safely: the children killed and the files removed, nothing waited for.
void abandon();
// Lets `finish` run again (tests only).
void reset_for_tests();

}  // namespace ostrel::program_end
