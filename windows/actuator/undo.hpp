#pragma once
// The undo tool reverses other tools' effects, so it needs the registry at call time. It holds it weakly: the
// registry owns the undo tool, and a strong handle back would keep both alive forever.
#include <memory>
#include <mutex>

#include "core/tools/registry.hpp"

namespace ostrel::actuator::undo {

class RegistrySlot {
 public:
  constexpr RegistrySlot() = default;
  RegistrySlot(const RegistrySlot&) = delete;
  RegistrySlot& operator=(const RegistrySlot&) = delete;

  // Drops the reference held so far and points the slot at `registry`.
  void point_at(const std::shared_ptr<tools::ToolRegistry>& registry);
  // The registry, or null while the slot was never pointed or after the registry is gone.
  std::shared_ptr<tools::ToolRegistry> upgrade() const;

 private:
  mutable std::mutex mu_;
  std::weak_ptr<tools::ToolRegistry> registry_;
};

// Pointed at the registry by actuator::register_all just before it registers action.undo.
constinit inline RegistrySlot REGISTRY;

}  // namespace ostrel::actuator::undo
