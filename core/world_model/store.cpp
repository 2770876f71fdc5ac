#include "core/world_model/store.hpp"

#include <limits>

namespace ostrel::world_model {

kit::Task<kit::Result<StepTally>> PersistenceStore::tally_task_steps(std::int64_t task_id) {
  auto call = list_task_steps(task_id, std::numeric_limits<std::uint32_t>::max());
  auto steps = co_await std::move(call);
  if (!steps) co_return std::unexpected(steps.error());
  StepTally tally{steps->size(), std::nullopt};
  if (!steps->empty()) tally.last = std::move(steps->back());
  co_return tally;
}

}  // namespace ostrel::world_model
