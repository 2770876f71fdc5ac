#pragma once
// The stand-in shell: records every open and recycle request, keeps recycled items in a folder of its own from
// which a test can restore them, and answers scripted failure codes.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace ostrel::platform::sim {

class SimShell : public Shell {
 public:
  struct Request {
    enum class Kind { Open, Recycle };
    Kind kind;
    std::filesystem::path item;
    std::uint32_t flags = 0;  // Recycle only
  };
  struct Recycled {
    std::filesystem::path original;
    std::filesystem::path stored;  // where the item lies now, inside the recycle folder
  };

  SimShell();
  ~SimShell() override;

  std::intptr_t open(const std::filesystem::path& item) override;
  int recycle(const std::filesystem::path& item, std::uint32_t flags) override;

  std::vector<Request> requests() const;
  std::vector<Recycled> recycled() const;
  // The folder that holds recycled items (made on the first recycle, removed with the shell).
  std::filesystem::path recycle_folder() const { return bin_; }
  // Puts the most recently recycled item of that original path back; false when there is none.
  bool restore(const std::filesystem::path& original);
  // Scripted answers: every later open answers `code` (none: success, 42), every later recycle `code` (none:
  // the item is moved). A scripted failure changes nothing on disk.
  void set_open_answer(std::optional<std::intptr_t> code);
  void set_recycle_answer(std::optional<int> code);

 private:
  mutable std::mutex mu_;
  std::filesystem::path bin_;
  std::vector<Request> requests_;
  std::vector<Recycled> recycled_;
  std::optional<std::intptr_t> open_answer_;
  std::optional<int> recycle_answer_;
  std::uint64_t next_ = 0;
};

}  // namespace ostrel::platform::sim
