#pragma once
// Condenses a window of activity events into one JSON digest for the model.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ambient/event.hpp"

namespace ostrel::ambient::summarize {

// Pure: apps by dwell, foreground segments, hosts, tools, notes and files of `events` (in the caller's order).
nlohmann::json digest(const std::vector<AmbientEvent>& events, std::uint64_t now_ms);

}  // namespace ostrel::ambient::summarize
