#pragma once
// The tools that the catalogue declares itself: names, descriptions for the models, parameter schemas and
// confirmation flags. The tool groups with builders of their own declare the rest.
#include <span>
#include <string_view>
#include <vector>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::catalogue {

// The 66 declarations, in the order in which register_all registers them; built afresh on each call.
std::vector<tools::ToolSpec> core_specs();

// A parameter of a registered tool, in any group, that names a file or folder of the user's: the tool reaches
// it only through the file tools' gate. `parameter` is a member of the arguments, or "array[].member" for a
// member of each object in an array; `when` ("key=value"), where set, is the sibling member that makes it a
// path (a wait's value names a path only when it waits for a file).
struct PathParameter {
  std::string_view tool;
  std::string_view parameter;
  std::string_view when = {};
};
std::span<const PathParameter> path_parameters();

}  // namespace ostrel::actuator::catalogue
