// One 20 ms microphone frame on its way to the Gemini live session: resampling from 24 kHz to 16 kHz, the
// little-endian byte form, base64, and the realtimeInput audio message. Runs for every frame while the user
// speaks, so it must stay far below the 20 ms it covers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/goal.hpp"
#include "core/voice/audio.hpp"
#include "core/voice/base64.hpp"
#include "core/voice/realtime/gemini.hpp"

namespace {

using namespace ostrel;

std::vector<std::int16_t> frame_24k() {
  std::vector<std::int16_t> f(480);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
  return f;
}

void BM_Resample(benchmark::State& state) {
  auto f = frame_24k();
  for (auto _ : state) benchmark::DoNotOptimize(voice::audio::resample_24k_to_16k(f));
}
BENCHMARK(BM_Resample);

void BM_Base64(benchmark::State& state) {
  auto bytes = voice::audio::to_le_bytes(voice::audio::resample_24k_to_16k(frame_24k()));
  for (auto _ : state) benchmark::DoNotOptimize(voice::base64::encode(bytes));
}
BENCHMARK(BM_Base64);

void BM_AudioMessage(benchmark::State& state) {
  auto bytes = voice::audio::to_le_bytes(voice::audio::resample_24k_to_16k(frame_24k()));
  for (auto _ : state) benchmark::DoNotOptimize(voice::realtime::gemini::audio_message(bytes));
}
BENCHMARK(BM_AudioMessage);

// The whole road of one frame, as the session driver and send_audio take it.
void BM_FrameToMessage(benchmark::State& state) {
  auto f = frame_24k();
  for (auto _ : state) {
    auto bytes = voice::audio::to_le_bytes(voice::audio::resample_24k_to_16k(f));
    benchmark::DoNotOptimize(voice::realtime::gemini::audio_message(bytes));
  }
}
BENCHMARK(BM_FrameToMessage);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"20 ms microphone frame to its message", "BM_FrameToMessage", Better::Lower, 1, kMillis},
                        });
}
