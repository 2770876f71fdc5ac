#pragma once
// JSON texts nested far deeper than any reader may follow, written without a JSON value (building one that deep
// would itself recurse).
#include <cstddef>
#include <string>

namespace ostrel::testing {

// Deeper than the stack reaches when a nested value is copied, written or freed recursively.
inline constexpr std::size_t kDeepNesting = 100'000;

// "[[...]]" with `depth` levels.
inline std::string deep_array(std::size_t depth = kDeepNesting) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// {"a":{"a":...1}} with `depth` levels.
inline std::string deep_object(std::size_t depth = kDeepNesting) {
  std::string out;
  out.reserve(depth * 6 + 1);
  for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += '1';
  out.append(depth, '}');
  return out;
}

}  // namespace ostrel::testing
