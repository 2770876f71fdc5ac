#include "windows/actuator/undo.hpp"

namespace ostrel::actuator::undo {

void RegistrySlot::point_at(const std::shared_ptr<tools::ToolRegistry>& registry) {
  std::lock_guard lock(mu_);
  registry_ = registry;
}

std::shared_ptr<tools::ToolRegistry> RegistrySlot::upgrade() const {
  std::lock_guard lock(mu_);
  return registry_.lock();
}

}  // namespace ostrel::actuator::undo
