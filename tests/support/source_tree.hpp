#pragma once
// The project's own files as its users read them: the README and the shipped examples, which tests hold to
// what the program does.
#include <string>

namespace ostrel::testing {

// The text of a file of the source tree, by its path from the top; empty when it cannot be read.
std::string read_source(const std::string& relative);

// The first ```toml block after `heading` in `text`; empty when there is none.
std::string toml_block_after(const std::string& text, const std::string& heading);

}  // namespace ostrel::testing
