#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace ostrel::platform {

// The system's cryptographic random source.
class Random {
 public:
  virtual ~Random() = default;
  // False when the source failed; the buffer is then unspecified.
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

}  // namespace ostrel::platform
