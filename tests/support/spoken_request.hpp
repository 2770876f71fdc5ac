#pragma once
// A spoken request on the stand-in desktop, for the end-to-end test and the voice demo: a question spoken by
// espeak-ng, and a scene in which the user holds right Alt while the microphone plays it.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::testing {

// Speaks `text` into a WAV file with espeak-ng; false when espeak-ng is missing or fails.
bool make_speech_wav(const std::string& text, const std::filesystem::path& wav);

// Once the daemon's keyboard hook and microphone run, right Alt goes down, the microphone plays `question`,
// and right Alt comes up shortly after the last of it was taken. The speaker records to `speaker`; the
// daemon's single-instance lock lives in `mutexes`.
nlohmann::json spoken_request_scene(const std::filesystem::path& question, const std::filesystem::path& speaker,
                                    const std::filesystem::path& mutexes);

}  // namespace ostrel::testing
