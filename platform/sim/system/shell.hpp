#pragma once
// The stand-in shell: records every open and recycle request, keeps recycled items in a folder of its own from
// which a test can restore them, and answers scripted failure codes. Its application catalogue stands for the
// programs the shell can start by name: opening one starts its process and shows its window after a delay; no
// real process is ever started.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "platform/sim/system/processes.hpp"
#include "platform/sim/screen/windowing.hpp"

namespace ostrel::platform::sim {

class SimShell : public Shell {
 public:
  struct Request {
    enum class Kind { Open, Recycle, OpenProgram };
    Kind kind;
    std::filesystem::path item;
    std::u16string file{};        // OpenProgram: the name and the parameters as handed over
    std::u16string parameters{};
    std::filesystem::path started{};  // OpenProgram: the file of the working folder the shell ran, if it did
  };
  // A program the shell starts by name (its application paths, the search path).
  struct Application {
    std::uint32_t process_id = 0;
    std::string image;        // the executable's path
    ForeignWindow window;     // shown on top `show_after_ms` after the start
    std::int64_t show_after_ms = 0;
  };
  // The shell's answer to a name it cannot resolve (SE_ERR_FNF).
  static constexpr std::intptr_t kFileNotFound = 2;
  struct Recycled {
    std::filesystem::path original;
    std::filesystem::path stored;  // where the item lies now, inside the recycle folder
  };

  SimShell();
  ~SimShell() override;

  std::intptr_t open(const std::filesystem::path& item) override;
  // Items below a folder without a bin (set_no_bin) are refused and left in place.
  Recycling recycle(const std::filesystem::path& item) override;
  // As the shell does, a bare name is looked for in the working folder first: a file of that name there is run
  // (recorded in `started`). Else a catalogued name, or the image path of one (ASCII case ignored), starts its
  // process and shows its window on the window manager's clock; anything else answers kFileNotFound.
  std::intptr_t open_program(const std::u16string& file, const std::u16string& parameters) override;
  // A catalogued name (ASCII case ignored, with or without ".exe") gives its image path (the name when it has
  // none); the working folder is never looked at.
  std::optional<std::u16string> find_program(const std::u16string& name) override;
  // The types set with set_program_types (ASCII case ignored); none at first.
  bool counts_as_program(std::string_view extension) override;

  // The facilities a started program appears in.
  void attach(std::weak_ptr<SimWindowing> windowing, std::weak_ptr<SimProcesses> processes);
  void add_application(const std::string& name, Application app);
  // "shell": {"applications": {name: {"pid", "image", "after_ms", "window": {scene window}}}, "open_error": code}
  void apply_scene(const nlohmann::json& scene);

  std::vector<Request> requests() const;
  std::vector<Recycled> recycled() const;
  // The folder that holds recycled items (made on the first recycle, removed with the shell).
  std::filesystem::path recycle_folder() const { return bin_; }
  // Puts the most recently recycled item of that original path back; false when there is none.
  bool restore(const std::filesystem::path& original);
  // Scripted answers: every later open (of a file or a program) answers `code` (none: success, 42), every later
  // recycle `answer` (none: the item is moved). A scripted answer changes nothing on disk.
  void set_open_answer(std::optional<std::intptr_t> code);
  void set_recycle_answer(std::optional<Recycling> answer);
  // The volume below `folder` has no Recycle Bin: recycling an item there is refused (empty: every volume has one).
  void set_no_bin(std::filesystem::path folder);
  // The extensions (with their dots) the system counts as running code, beyond any list the program keeps.
  void set_program_types(std::vector<std::string> extensions);
  // Runs `probe` on the calling thread at the start of every later open_program and find_program: a test sees
  // where they ran.
  void set_open_probe(std::function<void()> probe);
  // The folder the shell takes for the working folder (none: this process's current folder).
  void set_working_folder(std::filesystem::path folder);

 private:
  // The catalogue's entry for a name, by mu_'s holder.
  std::map<std::string, Application>::const_iterator catalogued(const std::u16string& name) const;
  void run_probe();

  mutable std::mutex mu_;
  std::filesystem::path bin_;
  std::vector<Request> requests_;
  std::vector<Recycled> recycled_;
  std::optional<std::intptr_t> open_answer_;
  std::optional<Recycling> recycle_answer_;
  std::filesystem::path no_bin_;
  std::filesystem::path working_folder_;
  std::function<void()> open_probe_;
  std::vector<std::string> program_types_;  // ASCII-lower-cased
  std::uint64_t next_ = 0;
  std::map<std::string, Application> apps_;  // by ASCII-lower-cased name
  std::weak_ptr<SimWindowing> windowing_;
  std::weak_ptr<SimProcesses> processes_;
};

}  // namespace ostrel::platform::sim
