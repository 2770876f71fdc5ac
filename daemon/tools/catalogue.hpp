#pragma once
// The tools that the catalogue declares itself: names, descriptions for the models, parameter schemas and
// confirmation flags. The tool groups with builders of their own declare the rest.
#include <vector>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::catalogue {

// The 66 declarations, in the order in which register_all registers them; built afresh on each call.
std::vector<tools::ToolSpec> core_specs();

}  // namespace ostrel::actuator::catalogue
