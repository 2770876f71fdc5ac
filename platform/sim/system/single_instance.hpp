#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/single_instance.hpp"

namespace ostrel::platform::sim {

// A named mutex is an exclusive lock on a file named after it, in a folder the scene may choose: two
// processes that use the same folder really exclude each other, while parallel tests with folders of their
// own do not. Without a chosen folder it is one of the user's and the profile's, whatever temporary folder each
// process was given. Locks are held as long as this object lives (the program's desktop lives until the process
// ends).
class SimSingleInstance : public SingleInstance {
 public:
  SimSingleInstance();
  ~SimSingleInstance() override;
  NamedMutex create_mutex(const std::string& name) override;

  // Where the lock files live; default: default_folder() as the environment reads at the creation.
  void set_folder(std::filesystem::path folder);
  std::filesystem::path folder() const;
  // /tmp/ostrel-mutexes-{uid}/{key of the profile folder}: neither TMPDIR nor the working folder moves it.
  static std::filesystem::path default_folder();
  // Makes the next creations fail with this Win32 code (0: succeed again).
  void set_failing(std::uint32_t win32_code);

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> folder_;
  std::uint32_t failing_ = 0;
  std::uint64_t next_handle_ = 0x1A4;
  std::vector<int> held_;
};

// The scene key "single_instance": {"folder": path, "error": Win32 code}; throws on a malformed value.
void apply_single_instance_scene(SimSingleInstance& target, const nlohmann::json& value);

}  // namespace ostrel::platform::sim
