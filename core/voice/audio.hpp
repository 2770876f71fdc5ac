#pragma once
// Microphone audio for the speech sessions: 16-bit mono PCM, resampled from the capture rate to the rate a
// session takes.
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::voice::audio {

// 24000 Hz to 16000 Hz by linear interpolation at 1.5-sample steps (no filtering): floor(2n/3) samples,
// even outputs copy every third input, odd ones are the rounded mean of the next two.
std::vector<std::int16_t> resample_24k_to_16k(std::span<const std::int16_t> in);

// Little-endian byte form of samples and back (a trailing odd byte is ignored).
std::vector<std::uint8_t> to_le_bytes(std::span<const std::int16_t> samples);
std::vector<std::int16_t> from_le_bytes(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::voice::audio
