#pragma once
// Fitting gathered sections into a byte budget.
#include <cstddef>
#include <string>
#include <vector>

#include "core/context_layer/layer.hpp"

namespace ostrel::context_layer::budget {

// Sorts the sections by priority (stable) and renders them as "### {name}\n{body}\n" blocks within
// `budget` bytes: a section that does not fit is cut at a character boundary (priorities 0 to 2, when at
// least 32 bytes of body would survive), marked as dropped (priority 0), or left out. Only the dropped
// markers may take the text past the budget. Sections with an empty body are expected to be left out
// by the caller.
std::string fit(std::vector<ContextSection> sections, std::size_t budget);

}  // namespace ostrel::context_layer::budget
