#pragma once
// The check of the persona prompt's dotted tool mentions against the registered tool names.
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::main {

// Dotted mentions in `prompt` whose namespace is a registered one but that name no registered tool (exactly,
// through the wire form, or as a family prefix), each once, in order of first occurrence.
std::vector<std::string> prompt_drift(std::string_view prompt, const std::vector<std::string>& registered);

// ["a.b", "c.d"]: the list form used in the drift log lines.
std::string drift_list_text(const std::vector<std::string>& drift);

}  // namespace ostrel::main
