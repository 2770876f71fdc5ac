#pragma once
// The stand-in UI Automation: elements the test places on the screen, topmost first.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/automation.hpp"

namespace ostrel::platform::sim {

// An element the client finds at every point of `area`, with the properties it reports (a property that is
// none fails to read).
struct SimElement {
  Rect area;
  AutomationElement props;
};

class SimAutomation : public Automation {
 public:
  // E_FAIL: the answer when no element lies at the point.
  static constexpr std::uint32_t kNoElement = 0x80004005;
  std::expected<AutomationElement, std::uint32_t> element_from_point(std::int32_t x, std::int32_t y) override;

  // Adds an element below those added before.
  void add_element(SimElement element);
  // Every element placed, topmost first.
  std::vector<SimElement> elements() const;
  // While set, creating the client fails with this HRESULT.
  void refuse_client(std::optional<std::uint32_t> hresult);
  // While held, lookups wait (the client created) until released; `waiting()` counts the lookups held.
  void hold(bool on);
  std::size_t waiting() const;
  // How many clients were created so far.
  std::size_t clients_created() const;
  // The scene's "automation" key.
  void apply_scene(const nlohmann::json& scene);

 private:
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  std::size_t waiting_ = 0;
  std::vector<SimElement> elements_;
  std::optional<std::uint32_t> refuse_;
  std::size_t clients_ = 0;
};

}  // namespace ostrel::platform::sim
