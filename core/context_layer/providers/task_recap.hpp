#pragma once
// "task_recap": tells a newly opened session about a background task that was left unfinished.
#include <cstdint>
#include <string>

#include "core/context_layer/layer.hpp"
#include "core/world_model/store.hpp"

namespace ostrel::context_layer::task_recap {

// "{} s ago" below two minutes, "{} min ago" below two hours, else "{} h ago"; remainders dropped.
std::string age_text(std::uint64_t age_ms);

class TaskRecapProvider : public ContextProvider {
 public:
  // Tasks untouched for longer than this are not recapped.
  static constexpr std::uint64_t kMaxAgeMs = 172'800'000;
  explicit TaskRecapProvider(world_model::StoreHandle store);
  std::string name() const override { return "task_recap"; }
  ContextCadence cadence() const override { return ContextCadence::SessionStart; }
  kit::Task<ContextSection> gather(bool turn_pass) override;

 private:
  world_model::StoreHandle store_;
};

}  // namespace ostrel::context_layer::task_recap
