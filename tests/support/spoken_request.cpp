#include "tests/support/spoken_request.hpp"

#include "tests/support/process.hpp"

namespace ostrel::testing {

bool make_speech_wav(const std::string& text, const std::filesystem::path& wav) {
  // After "--": words that start with a dash are to be spoken, not taken as options.
  auto r = run_process({"/usr/bin/espeak-ng", "-w", wav.string(), "--", text});
  std::error_code ec;
  return r.exit_code == 0 && std::filesystem::file_size(wav, ec) > 44 && !ec;
}

nlohmann::json spoken_request_scene(const std::filesystem::path& question, const std::filesystem::path& speaker,
                                    const std::filesystem::path& mutexes) {
  using nlohmann::json;
  return {
      {"single_instance", {{"folder", mutexes.string()}}},
      {"audio", {{"capture", {{"wav", question.string()}}}, {"render", {{"wav", speaker.string()}}}}},
      {"timeline", json::array({
                       {{"wait_for", "keyboard_hook"}},
                       {{"wait_for", "capture_running"}},
                       {{"do", "key_down"}, {"key", "RMENU"}},
                       {{"do", "capture_play"}},
                       {{"wait_for", "capture_idle"}},
                       // The last frames of the question are on their way through the gate.
                       {{"after_ms", 300}},
                       {{"do", "key_up"}, {"key", "RMENU"}},
                   })},
  };
}

}  // namespace ostrel::testing
