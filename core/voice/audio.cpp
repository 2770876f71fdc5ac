#include "core/voice/audio.hpp"

#include <cmath>

namespace ostrel::voice::audio {

std::vector<std::int16_t> resample_24k_to_16k(std::span<const std::int16_t> in) {
  const std::size_t n = in.size();
  if (n == 0) return {};
  // Single precision throughout, as the frame sizes that occur are exact in it.
  const auto m = static_cast<std::size_t>(std::floor(static_cast<float>(n) * 16000.0f / 24000.0f));
  std::vector<std::int16_t> out(m);
  for (std::size_t i = 0; i < m; ++i) {
    const float p = static_cast<float>(i) * 24000.0f / 16000.0f;
    const auto j = static_cast<std::size_t>(std::floor(p));
    const float a = in[j];
    const float b = j + 1 < n ? static_cast<float>(in[j + 1]) : a;
    const float v = std::round(a + (b - a) * (p - static_cast<float>(j)));  // halves away from zero
    out[i] = static_cast<std::int16_t>(std::fmax(-32768.0f, std::fmin(32767.0f, v)));
  }
  return out;
}

std::vector<std::uint8_t> to_le_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(u & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

std::vector<std::int16_t> from_le_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return out;
}

}  // namespace ostrel::voice::audio
