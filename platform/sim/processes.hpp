#pragma once
// Stand-in processes: the executables of the scene's windows.
#include "platform/processes.hpp"

namespace ostrel::platform::sim {

class SimProcesses : public Processes {
 public:
  // Placeholder until the stand-in knows processes: none can be opened.
  std::expected<std::u16string, std::uint32_t> image_path(std::uint32_t) override { return std::unexpected(87u); }
};

}  // namespace ostrel::platform::sim
