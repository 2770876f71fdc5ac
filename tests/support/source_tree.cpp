#include "tests/support/source_tree.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrel::testing {

std::string read_source(const std::string& relative) {
  std::ifstream in(std::filesystem::path(OSTREL_SOURCE_ROOT) / relative, std::ios::binary);  // named by the build
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string toml_block_after(const std::string& text, const std::string& heading) {
  const auto at = text.find(heading);
  if (at == std::string::npos) return {};
  const auto open = text.find("```toml\n", at);
  if (open == std::string::npos) return {};
  const auto begin = open + 8;
  return text.substr(begin, text.find("```", begin) - begin);
}

}  // namespace ostrel::testing
