#pragma once
// Fills the tool registry with the whole catalogue at start-up.
#include <memory>
#include <span>
#include <string_view>

#include "core/tools/registry.hpp"
#include "core/world_model/store.hpp"

namespace ostrel::actuator {

// Registers the catalogue: its own declarations and, at fixed points, the tool groups' builders. The six tools
// over the store are registered only when `store` is given (it is null when the database could not be opened),
// each with its own share; no store operation runs here. Points actuator::undo::REGISTRY at `registry` just
// before action.undo. Runs before any voice session opens, so no call can reach a half-filled registry.
void register_all(const std::shared_ptr<tools::ToolRegistry>& registry, world_model::StoreHandle store);

// One step of the sequence that register_all runs.
struct RegistrationStep {
  enum class Kind { Tool, StoreTool, Builder, BackReference };
  using Make = std::shared_ptr<tools::Tool> (*)(tools::ToolSpec);
  using MakeWithStore = std::shared_ptr<tools::Tool> (*)(tools::ToolSpec, world_model::StoreHandle);
  using Build = void (*)(tools::ToolRegistry&);

  Kind kind;
  std::string_view name;  // the declared tool, or the builder's group (actuator::<name>::register_tools)
  Make make = nullptr;
  MakeWithStore make_with_store = nullptr;
  Build build = nullptr;

  // False while the step's tool object or builder has not been written: the step is then skipped.
  constexpr bool built() const {
    switch (kind) {
      case Kind::Tool:
        return make != nullptr;
      case Kind::StoreTool:
        return make_with_store != nullptr;
      case Kind::Builder:
        return build != nullptr;
      case Kind::BackReference:
        return true;
    }
    return false;
  }
};

// The steps in the order register_all runs them, built or not.
std::span<const RegistrationStep> registration_sequence();

}  // namespace ostrel::actuator
