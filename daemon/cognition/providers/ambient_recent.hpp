#pragma once
// "ambient_recent": one line on what the user did in the last ten minutes, from the activity timeline.
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ambient/event.hpp"
#include "core/context_layer/layer.hpp"
#include "core/world_model/store.hpp"

namespace ostrel::context_providers::ambient_recent {

// The summary of `events` (any order; sorted by time here, equal times keeping their order), cut to 400 bytes
// plus "…" when longer; "" for no events.
std::string summary(std::vector<ambient::AmbientEvent> events);

class AmbientRecentProvider : public context_layer::ContextProvider {
 public:
  explicit AmbientRecentProvider(world_model::StoreHandle store);
  std::string name() const override { return "ambient_recent"; }
  context_layer::ContextCadence cadence() const override { return context_layer::ContextCadence::EveryTurn; }
  kit::Task<context_layer::ContextSection> gather(bool turn_pass) override;

 private:
  world_model::StoreHandle store_;
  // The rows of the last gather, read: most of them come again next turn, and reading each once is enough.
  std::mutex mu_;
  std::unordered_map<std::string, std::optional<ambient::AmbientEvent>> read_;
};

}  // namespace ostrel::context_providers::ambient_recent
