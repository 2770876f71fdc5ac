#pragma once
// "world": a compact picture of the desktop on every turn — the process in front, the browser tabs, the last
// action, the screen geometry and the labels of the visible controls of the foreground window.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context_layer/layer.hpp"
#include "core/world_model/world_model.hpp"

namespace ostrel::context_providers::world {

// What the provider needs of the UI Automation element cache: for a window, the one-line labels of its cached
// elements in cache order (none for an element without a label), or nothing when the cache holds no fresh entry
// for it. An empty function stands for a cache that was never installed.
using ControlLabelsFn =
    std::function<std::optional<std::vector<std::optional<std::string>>>(std::uint64_t hwnd)>;

// The JSON text of the snapshot object, with tabs dropped from the front until it fits 1024 bytes.
std::string snapshot_json(const world_model::Snapshot& snap);
// "\nVisible controls: a | b | c", stopped with " …" before the label that would pass 700 bytes; "" for none.
std::string visible_controls(const std::vector<std::optional<std::string>>& labels);

class WorldProvider : public context_layer::ContextProvider {
 public:
  WorldProvider(world_model::WorldModel wm, ControlLabelsFn control_labels = {});
  std::string name() const override { return "world"; }
  context_layer::ContextCadence cadence() const override { return context_layer::ContextCadence::EveryTurn; }
  kit::Task<context_layer::ContextSection> gather(bool turn_pass) override;

 private:
  world_model::WorldModel wm_;
  ControlLabelsFn control_labels_;
};

}  // namespace ostrel::context_providers::world
