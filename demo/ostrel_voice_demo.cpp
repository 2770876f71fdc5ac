// The voice daemon without a microphone, a speaker or an account: espeak-ng speaks a question into the
// stand-in microphone while the scene holds right Alt, a local stand-in for the Gemini live service answers
// with a spoken reply, and the stand-in speaker records what the daemon played to a WAV file.
//
//   ostrel-voice-demo <path of ostrel-windows> [words of the question...]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sound/audio.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/spoken_request.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t sounding(const std::vector<std::int16_t>& samples) {
  std::size_t n = 0;
  for (auto s : samples) n += s != 0;
  return n;
}

std::vector<std::uint8_t> le_bytes(const std::int16_t* samples, std::size_t count) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto u = static_cast<std::uint16_t>(samples[i]);
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using ostrel::testing::GeminiLivePeer;
  namespace gl = ostrel::testing::gemini_live;
  if (argc < 2) {
    std::fprintf(stderr, "usage: ostrel-voice-demo <path of ostrel-windows> [question...]\n");
    return 2;
  }
  std::string question_text;
  for (int i = 2; i < argc; ++i) question_text += (i > 2 ? " " : "") + std::string(argv[i]);
  if (question_text.empty()) question_text = "What time is it?";
  const std::string answer_text = "It is a quarter past nine, and the sun is shining.";

  char tmpl[] = "/tmp/ostrel-voice-demo-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path profile(tmpl);
  const fs::path question = profile / "question.wav";
  const fs::path answer = profile / "answer.wav";
  const fs::path speaker = profile / "speaker.wav";
  if (!ostrel::testing::make_speech_wav(question_text, question) ||
      !ostrel::testing::make_speech_wav(answer_text, answer)) {
    std::fprintf(stderr, "[demo] espeak-ng could not speak (scripts/setup installs it)\n");
    return 1;
  }
  ostrel::testing::write_settings(profile, "demo-key-seen-only-by-the-local-peer");
  const fs::path scene = profile / "scene.json";
  ostrel::testing::write_file(scene, ostrel::testing::spoken_request_scene(question, speaker, profile / "mutexes").dump(2));

  // The service answers in chunks of 200 ms, as it streams.
  const auto reply = ostrel::platform::sim::read_wav_24k_mono(answer);
  std::vector<nlohmann::json> messages{gl::input_transcription(question_text)};
  for (std::size_t at = 0; at < reply.size(); at += 4800)
    messages.push_back(gl::model_audio(le_bytes(reply.data() + at, std::min<std::size_t>(4800, reply.size() - at))));
  messages.push_back(gl::output_transcription(answer_text));
  messages.push_back(gl::turn_complete());
  GeminiLivePeer peer;
  peer.script({{GeminiLivePeer::Trigger::ActivityEnd, messages}});

  std::printf("[demo] local Gemini live stand-in at %s\n[demo] profile folder %s\n[demo] asking: %s\n",
              peer.endpoint().c_str(), profile.c_str(), question_text.c_str());
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("USERPROFILE", profile.c_str(), 1);
    setenv("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str(), 1);
    setenv("OSTREL_SIM_SCENE", scene.c_str(), 1);
    std::vector<char*> args{argv[1], const_cast<char*>("--cog"), nullptr};
    execv(argv[1], args.data());
    std::perror("execv");
    _exit(127);
  }

  // The daemon runs until it is stopped: stop it once the speaker has played the whole answer.
  const std::size_t wanted = sounding(reply);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool heard = false;
  int status = 0;
  while (!heard && std::chrono::steady_clock::now() < until && waitpid(pid, &status, WNOHANG) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      heard = fs::exists(speaker) && sounding(ostrel::platform::sim::read_wav_24k_mono(speaker)) >= wanted;
    } catch (const std::exception&) {
    }
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGINT);
    waitpid(pid, &status, 0);
  }
  if (!heard) {
    std::printf("[demo] the answer did not reach the speaker; the daemon log is %s\n",
                (profile / ".ostrel" / "logs" / "startup_error.log").c_str());
    return 1;
  }
  std::printf("[demo] the speaker played the answer; listen to it with: aplay %s\n[demo] the turn is recorded in %s\n",
              speaker.c_str(), (profile / ".ostrel" / "trace.jsonl").c_str());
  return 0;
}
