// The spoken request on the Windows API under Wine: ostrel-windows.exe --cog hears a question on the stage's
// PulseAudio microphone while right Alt is held through SendInput, and its answer comes out of the stage's
// PulseAudio speaker; without a sound server it says that there is no microphone and keeps running.
//
// From the environment, besides the fixture's: PULSE_SERVER (the stage's own PulseAudio daemon),
// OSTREL_PULSE_FIFO (the FIFO of what its microphone hears) and OSTREL_PULSE_SINK (its null sink:
// the speaker), both 24 kHz mono s16le.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/voice/base64.hpp"
#include "platform/sim/sound/audio.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/spoken_request.hpp"
#include "tests/wine/wine_fixture.hpp"

namespace ostrel::testing {
namespace {

namespace gl = gemini_live;
using Samples = std::vector<std::int16_t>;
using namespace std::chrono_literals;

constexpr int kRate = 24000;
// What the daemon's console tells at debug level and the test waits for.
constexpr const char* kCaptureStarted = "WASAPI capture started";
constexpr const char* kRenderStarted = "WASAPI render started";
constexpr const char* kPttDown = "PTT down \u2014 capturing";
const EnvChanges kDaemonLog{{"OSTREL_LOG", "info,ostrel::audio=debug,ostrel::ptt=debug"}};

Samples from_le(std::string_view bytes) {
  Samples out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                       static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
  return out;
}

std::vector<std::uint8_t> le_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out;
  for (std::int16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

// A 24 kHz mono 16-bit WAV file, for a person to listen to.
void write_wav(const fs::path& file, const Samples& s) {
  std::string out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char(v >> (8 * i) & 0xFF);
  };
  auto u16 = [&](std::uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
  };
  const auto bytes = static_cast<std::uint32_t>(s.size() * 2);
  out += "RIFF";
  u32(36 + bytes);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(bytes);
  const auto pcm = le_bytes(s);
  out.append(pcm.begin(), pcm.end());
  write_file(file, out);
}

// Loudness per 10 ms: the shape of speech, whatever rate it went through.
std::vector<double> envelope(const Samples& s, int rate) {
  const std::size_t block = static_cast<std::size_t>(rate / 100);
  std::vector<double> out;
  for (std::size_t at = 0; at + block <= s.size(); at += block) {
    double sum = 0;
    for (std::size_t i = at; i < at + block; ++i) sum += double(s[i]) * double(s[i]);
    out.push_back(std::sqrt(sum / double(block)));
  }
  return out;
}

// Normalised cross-correlation of `a` with `b` from `lag` on (a[i] against b[lag + i]): 1 for the same shape at
// any loudness, about 0 for unrelated sounds.
template <class T>
double ncc(const std::vector<T>& a, const std::vector<T>& b, std::size_t lag) {
  const std::size_t n = a.size();
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += double(a[i]);
    mb += double(b[lag + i]);
  }
  ma /= double(n);
  mb /= double(n);
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = double(a[i]) - ma, y = double(b[lag + i]) - mb;
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

struct Match {
  std::size_t lag = 0;
  double score = -1;
};

// Where in `hay` the whole of `needle` fits best, looking at lags from..to (inclusive, clipped).
template <class T>
Match best_match(const std::vector<T>& needle, const std::vector<T>& hay, std::size_t from = 0,
                 std::size_t to = SIZE_MAX) {
  Match best;
  if (needle.empty() || hay.size() < needle.size()) return best;
  to = std::min(to, hay.size() - needle.size());
  for (std::size_t lag = from; lag <= to; ++lag) {
    const double s = ncc(needle, hay, lag);
    if (s > best.score) best = {lag, s};
  }
  return best;
}

double rms(const Samples& s) {
  double sum = 0;
  for (auto v : s) sum += double(v) * double(v);
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

// Where `sound` (24 kHz) lies in `recording` (24 kHz), by its envelope, then sample by sample around that place;
// the score is the correlation of the samples there.
Match find_sound(const Samples& sound, const Samples& recording) {
  const auto rough = best_match(envelope(sound, kRate), envelope(recording, kRate));
  if (rough.score < 0) return rough;
  const std::size_t block = kRate / 100;
  const std::size_t at = rough.lag * block;
  return best_match(sound, recording, at > 2 * block ? at - 2 * block : 0, at + 2 * block);
}

// How much of `sound` the recording holds, sample by sample: each audible 100 ms piece is looked for where the
// piece before it ended. A loaded sound server may drop a few milliseconds of a stream or play silence in the
// middle of it, which moves what follows; a piece counts when its samples correlate by 0.9 or more.
struct Pieces {
  std::size_t audible = 0;
  std::size_t found = 0;
  bool most() const { return audible >= 10 && found * 10 >= audible * 9; }
};
Pieces pieces_played(const Samples& sound, const Samples& recording) {
  constexpr std::size_t kPiece = kRate / 10;
  constexpr std::ptrdiff_t kBlock = kRate / 100;
  Pieces p;
  const auto whole = best_match(envelope(sound, kRate), envelope(recording, kRate));
  if (whole.score < 0) return p;
  const double loud = rms(sound);
  // The recording's index of the sound's sample 0, as far as the pieces so far tell.
  std::ptrdiff_t offset = std::ptrdiff_t(whole.lag) * kBlock;
  auto look = [&](const Samples& piece, std::ptrdiff_t from, std::ptrdiff_t to) {
    return best_match(piece, recording, std::size_t(std::max<std::ptrdiff_t>(0, from)),
                      std::size_t(std::max<std::ptrdiff_t>(0, to)));
  };
  for (std::size_t at = 0; at + kPiece <= sound.size(); at += kPiece) {
    const Samples piece(sound.begin() + std::ptrdiff_t(at), sound.begin() + std::ptrdiff_t(at + kPiece));
    if (rms(piece) < loud / 4) continue;  // a pause matches any quiet stretch
    ++p.audible;
    const std::ptrdiff_t expect = offset + std::ptrdiff_t(at);
    auto fine = look(piece, expect - 2 * kBlock, expect + 2 * kBlock);
    // Else up to 100 ms earlier (dropped) or 200 ms later (silence played) than the piece before it said.
    if (fine.score < 0.9) fine = look(piece, expect - 10 * kBlock, expect + 20 * kBlock);
    if (fine.score < 0.9) continue;
    ++p.found;
    offset = std::ptrdiff_t(fine.lag) - std::ptrdiff_t(at);
  }
  return p;
}

// A noise whose loudness changes every 50 ms at random: where any half second of it lies in a recording shows
// from the loudness alone, whatever rate the recording went through. Sample `i` is always the same.
std::int16_t marker_sample(std::size_t i) {
  auto mix = [](std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  };
  const auto loudness = static_cast<std::int64_t>(1000 + mix(i / (kRate / 20)) % 11000);
  const auto unit = static_cast<std::int64_t>(mix(i ^ 0x5555555555ull) % 2001) - 1000;
  return static_cast<std::int16_t>(unit * loudness / 1000);
}

// The stage's microphone: the FIFO that PulseAudio's pipe source reads, fed in real time 20 ms at a time. Between
// what is said it gives silence (a microphone gives sound all the time), or the marker noise, so that every
// moment of what it gave can be found again. It keeps what went into the FIFO and when.
class Microphone {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Between { Silence, Marker };
  explicit Microphone(const fs::path& fifo, Between between = Between::Silence) : between_(between) {
    // Without a reader (no sound server) the open fails at once instead of waiting.
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) thread_ = std::jthread([this](std::stop_token stop) { feed(stop); });
  }
  ~Microphone() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  Microphone(const Microphone&) = delete;
  Microphone& operator=(const Microphone&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Queued behind what is still being said.
  void say(const Samples& s) {
    std::lock_guard lock(mu_);
    queue_.insert(queue_.end(), s.begin(), s.end());
  }
  // True once everything said has gone into the FIFO (or was lost).
  bool said(std::chrono::seconds limit) {
    return within(limit, [&] {
      std::lock_guard lock(mu_);
      return queue_.empty() && !saying_;
    });
  }
  // What was said and never went into the FIFO.
  std::size_t lost_bytes() const { return lost_.load(); }
  // Everything that went into the FIFO, in order.
  Samples heard() const {
    std::lock_guard lock(mu_);
    return heard_;
  }
  // When the sample at `index` of heard() went into the FIFO.
  Clock::time_point heard_at(std::size_t index) const {
    std::lock_guard lock(mu_);
    return chunk_times_.at(std::min(index / kChunk, chunk_times_.size() - 1));
  }
  // When the last of what was said went into the FIFO.
  Clock::time_point said_at() const {
    std::lock_guard lock(mu_);
    return said_at_;
  }

 private:
  static constexpr std::size_t kChunk = kRate / 50;

  void feed(std::stop_token stop) {
    auto next = Clock::now();
    std::mutex sleep_mu;
    std::condition_variable_any woken;
    while (!stop.stop_requested()) {
      Samples chunk(kChunk, 0);
      std::size_t spoken = 0;
      {
        std::lock_guard lock(mu_);
        spoken = std::min(kChunk, queue_.size());
        std::copy_n(queue_.begin(), spoken, chunk.begin());
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(spoken));
        saying_ = spoken > 0;
        if (between_ == Between::Marker)
          for (std::size_t i = spoken; i < kChunk; ++i) chunk[i] = marker_sample(heard_.size() + i);
      }
      const auto bytes = le_bytes(chunk);
      // Below PIPE_BUF a write is whole or nothing; a reader that stopped reading loses the chunk. Silence that
      // nobody records (before the program opens its stream) is lost as a real microphone's is; what was said
      // must not be.
      pollfd p{fd_, POLLOUT, 0};
      const bool written =
          ::poll(&p, 1, 1000) == 1 && ::write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
      {
        std::lock_guard lock(mu_);
        if (written) {
          heard_.insert(heard_.end(), chunk.begin(), chunk.end());
          chunk_times_.push_back(Clock::now());
          if (spoken > 0) said_at_ = chunk_times_.back();
        }
        saying_ = false;
      }
      if (!written) lost_ += spoken * sizeof(std::int16_t);
      next += 20ms;
      // Far behind (a wait on a full FIFO): go on from now, so what is said later is still paced, not poured.
      if (Clock::now() - next > 200ms) next = Clock::now();
      std::unique_lock lock(sleep_mu);
      woken.wait_until(lock, stop, next, [] { return false; });
    }
  }

  const Between between_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::deque<std::int16_t> queue_;
  bool saying_ = false;  // a chunk taken from the queue is on its way into the FIFO
  Samples heard_;
  std::vector<Clock::time_point> chunk_times_;
  Clock::time_point said_at_{};
  std::atomic<std::size_t> lost_{0};
  std::jthread thread_;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET /health of the daemon that control.json names, with its token: the status, 0 when nothing answered.
long health_status(const fs::path& control_file) {
  const json control = json::parse(read_file(control_file), nullptr, false);
  if (!control.is_object() || !control["port"].is_number_integer()) return 0;
  const std::string url = "http://127.0.0.1:" + std::to_string(control["port"].get<int>()) + "/health";
  std::string body;
  long status = 0;
  CURL* curl = curl_easy_init();
  curl_slist* headers =
      curl_slist_append(nullptr, ("Authorization: Bearer " + control.value("token", std::string())).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  say("GET " + url + " -> " + std::to_string(status) + " " + body);
  return status;
}

bool has_entry(const std::vector<std::string>& entries, const std::string& prefix) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return e.starts_with(prefix); });
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The microphone audio the service has received so far on the first connection, 16 kHz.
Samples audio_sent(const GeminiLivePeer& peer) {
  Samples out;
  for (const auto& text : peer.client_messages(0)) {
    const json m = json::parse(text, nullptr, false);
    if (!m.is_object() || !m.contains("realtimeInput") || !m["realtimeInput"].contains("audio")) continue;
    auto pcm = voice::base64::decode(m["realtimeInput"]["audio"].value("data", std::string()));
    if (!pcm) continue;
    const auto part = from_le(std::string_view(reinterpret_cast<const char*>(pcm->data()), pcm->size()));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

class SpokenRequest : public WindowsProgram {
 protected:
  void SetUp() override {
    WindowsProgram::SetUp();
    if (HasFatalFailure()) return;
    // A stage without its sound server fails: the spoken request never passes without running.
    server_ = env_or("PULSE_SERVER");
    fifo_ = env_or("OSTREL_PULSE_FIFO");
    sink_ = env_or("OSTREL_PULSE_SINK");
    ASSERT_FALSE(server_.empty()) << "PULSE_SERVER is not set (scripts/test-win64 starts the stage's PulseAudio)";
    ASSERT_FALSE(fifo_.empty()) << "OSTREL_PULSE_FIFO is not set";
    ASSERT_FALSE(sink_.empty()) << "OSTREL_PULSE_SINK is not set";
    ASSERT_TRUE(fs::is_fifo(fifo_)) << fifo_;
  }

  // The speaker as PulseAudio hears it: its null sink's monitor, in the daemon's own format.
  std::unique_ptr<ChildProcess> record_speaker() {
    std::vector<std::string> argv{"/usr/bin/parec", "--device=" + sink_ + ".monitor", "--rate=24000", "--channels=1",
                                  "--format=s16le", "--raw"};
    say("start " + shown(argv));
    return std::make_unique<ChildProcess>(argv);
  }

  // ostrel-windows.exe --cog with its audio logged at debug level, talking to `peer`. Wine keeps only 15 to 25 ms
  // queued in PulseAudio; on a loaded machine the null sink then runs dry and drops what comes late. 200 ms ahead,
  // as a real device's buffer holds, keeps the reply whole; it also makes Wine's microphone packets 0.8 s long.
  std::unique_ptr<ChildProcess> start_daemon(const GeminiLivePeer& peer) {
    EnvChanges env = kDaemonLog;
    env["GEMINI_LIVE_ENDPOINT"] = peer.endpoint();
    env["PULSE_LATENCY_MSEC"] = "200";
    return start_windows({"--cog"}, env);
  }

  Samples speech(const std::string& text, const std::string& name) {
    const auto wav = wavs_.path() / (name + ".wav");
    EXPECT_TRUE(make_speech_wav(text, wav)) << "espeak-ng is installed by scripts/setup";
    return platform::sim::read_wav_24k_mono(wav);
  }

  // How late the stage's microphone hands sound on to the sound server now (tests/wine/stage_microphone.cpp).
  std::int64_t stage_microphone_late_ms() const {
    const std::string text = read_file(fifo_ + ".lag");
    return std::strtoll(text.c_str(), nullptr, 10);
  }

  std::string server_, fifo_, sink_;
  TempDir wavs_;
};

// Hold right Alt, ask, let go, hear the answer: the question goes to the service in order and whole, the
// speaker plays the service's reply, and the turn is recorded.
TEST_F(SpokenRequest, IsHeardFromTheMicrophoneAndAnsweredOnTheSpeaker) {
  require_display();
  const std::string question_text = "What time is it?";
  const std::string answer_text = "It is a quarter past nine, and the sun is shining.";
  const Samples question = speech(question_text, "question");
  const Samples answer = speech(answer_text, "answer");
  ASSERT_GT(question.size(), std::size_t(kRate / 2));
  ASSERT_GT(answer.size(), std::size_t(kRate));

  // The service answers in chunks of 200 ms, as it streams.
  std::vector<json> reply{gl::input_transcription(question_text)};
  for (std::size_t at = 0; at < answer.size(); at += 4800) {
    const auto chunk = std::span(answer).subspan(at, std::min<std::size_t>(4800, answer.size() - at));
    reply.push_back(gl::model_audio(le_bytes(chunk)));
  }
  reply.push_back(gl::output_transcription(answer_text));
  reply.push_back(gl::turn_complete());
  GeminiLivePeer peer;
  peer.script({{GeminiLivePeer::Trigger::ActivityEnd, reply}});
  write_settings(profile());

  Microphone mic(fifo_);
  ASSERT_TRUE(mic.is_open()) << "no reader on " << fifo_ << ": " << std::strerror(errno);
  auto speaker = record_speaker();
  auto daemon = start_daemon(peer);
  auto output = [&] { return lf(daemon->out()); };
  auto shows = [&](const std::string& line) { return output().find(line) != std::string::npos; };

  // Both streams run and the session is open before the key goes down.
  const bool ready = within(180s, [&] {
    return shows(kCaptureStarted) && shows(kRenderStarted) && !peer.client_messages(0).empty();
  });
  if (!ready) capture("spoken-request-not-ready");
  ASSERT_TRUE(ready) << lines_of(output()) << daemon->err() << read_file(state() / "logs" / "startup_error.log");

  // The keyboard hook's thread starts beside the streams: a press it was not there for is pressed again.
  bool held = false;
  for (int attempt = 0; attempt < 3 && !held; ++attempt) {
    auto down = run_helper({"right-alt", "down"});
    ASSERT_EQ(down.exit_code, 0) << down.out << down.err;
    held = daemon->wait_for_output(kPttDown, 20000);
    if (!held) run_helper({"right-alt", "up"});
  }
  ASSERT_TRUE(held) << "the push-to-talk key did not reach the daemon" << lines_of(output());

  // The question in real time; the key goes up once the last of it has come through the engine and the daemon
  // to the service, however late the sound server hands it over.
  const auto spoke_at = std::chrono::steady_clock::now();
  mic.say(question);
  capture("spoken-request-right-alt-held");
  const bool said = mic.said(120s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spoke_at);
  const auto question_shape = envelope(question, kRate);
  // Found, and 200 ms of what followed it arrived too.
  const bool through = within(60s, [&] {
    const auto sent = envelope(audio_sent(peer), 16000);
    const auto found = best_match(question_shape, sent);
    return found.score >= 0.9 && sent.size() >= found.lag + question_shape.size() + 20;
  });
  auto up = run_helper({"right-alt", "up"});
  ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  ASSERT_TRUE(said);
  EXPECT_TRUE(through) << "the question did not reach the service while the key was held";
  EXPECT_EQ(mic.lost_bytes(), 0u) << "PulseAudio stopped reading the microphone while the question was said";
  // Paced, not poured: the question takes its own length to say (less the last chunk, taken as the queue empties).
  EXPECT_GE(took.count(), std::int64_t(question.size()) * 1000 / kRate - 100);

  // The service hears the turn in order: activityStart, the question (resampled to 16 kHz), the per-turn
  // context, activityEnd.
  auto has = [&](std::string_view needle) {
    const auto m = peer.client_messages(0);
    return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.find(needle) != s.npos; });
  };
  ASSERT_TRUE(within(120s, [&] { return has("\"activityEnd\""); }))
      << ::testing::PrintToString(peer.client_messages(0).size()) << lines_of(output());
  std::vector<std::string> kinds;
  for (const auto& text : peer.client_messages(0)) {
    const json m = json::parse(text);
    if (m.contains("setup")) {
      kinds.push_back("setup");
    } else if (m.contains("clientContent")) {
      EXPECT_EQ(m["clientContent"]["turnComplete"], false);
      const std::string context = m["clientContent"]["turns"][0]["parts"][0]["text"];
      EXPECT_TRUE(context.starts_with("Per-turn context:\n")) << context;
      kinds.push_back("context");
    } else if (m["realtimeInput"].contains("audio")) {
      EXPECT_EQ(m["realtimeInput"]["audio"]["mimeType"], "audio/pcm;rate=16000");
      EXPECT_TRUE(voice::base64::decode(m["realtimeInput"]["audio"]["data"].get<std::string>()).has_value());
      if (kinds.back() != "audio") kinds.push_back("audio");
    } else {
      kinds.push_back(m["realtimeInput"].begin().key());
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"setup", "activityStart", "audio", "context", "activityEnd"}));
  // The whole question, as said: its shape found in what was sent.
  const Samples sent = audio_sent(peer);
  EXPECT_GE(sent.size(), question.size() * 2 / 3) << "less audio went out than the question holds";
  const auto heard_question = best_match(envelope(question, kRate), envelope(sent, 16000));
  say("the question's envelope in the sent audio: correlation " + std::to_string(heard_question.score) + " at " +
      std::to_string(heard_question.lag * 10) + " ms");
  EXPECT_GE(heard_question.score, 0.9) << "the sent audio does not hold the question";

  // The speaker plays the reply: found piece by piece, sample by sample, in the recording of the null sink.
  Pieces played;
  const bool heard = within(120s, [&] {
    std::this_thread::sleep_for(450ms);
    played = pieces_played(answer, from_le(speaker->out()));
    return played.most();
  });
  const Match whole = find_sound(answer, from_le(speaker->out()));
  say("the reply in the speaker's recording: " + std::to_string(played.found) + " of " +
      std::to_string(played.audible) + " audible pieces; the whole reply correlates by " +
      std::to_string(whole.score) + " at " + std::to_string(whole.lag * 1000 / kRate) + " ms");
  write_wav(pictures_ / "spoken-request-speaker.wav", from_le(speaker->out()));
  // The same measure tells another sound apart: the question is not in the speaker's recording.
  const Pieces echoed = pieces_played(question, from_le(speaker->out()));
  say("the question in the speaker's recording: " + std::to_string(echoed.found) + " of " +
      std::to_string(echoed.audible) + " audible pieces");
  EXPECT_EQ(echoed.found, 0u);
  EXPECT_TRUE(heard) << "the speaker did not play the reply (" << speaker->out().size() / 2 << " samples recorded)"
                     << lines_of(output());

  // The turn is recorded.
  ASSERT_TRUE(within(120s, [&] {
    return read_file(state() / "trace.jsonl").find("quarter past nine") != std::string::npos;
  })) << read_file(state() / "trace.jsonl");
  const json record = first_trace_record();
  ASSERT_TRUE(record.is_object()) << read_file(state() / "trace.jsonl");
  EXPECT_EQ(record["transcript"], question_text);
  EXPECT_EQ(record["final_speak"], answer_text);
  EXPECT_EQ(record["stopped"], "final") << record.dump();
  capture("spoken-request-answered");

  // Ctrl+C, the console's way, after the streams and the hook ran: the daemon ends at once, cleanly.
  daemon->signal(SIGINT);
  auto ended = daemon->wait(60000);
  say("the daemon's output (exit code " + std::to_string(ended.exit_code) + ended_by(ended) + "):" +
      lines_of(lf(ended.out)));
  EXPECT_EQ(ended.exit_code, 0) << "Ctrl+C after a spoken turn did not end the daemon with status 0" << ended.err;
  speaker->signal(SIGINT);
  speaker->wait(30000);
}

// The audible part of a sound, without the quiet before and after it.
Samples audible(const Samples& s) {
  auto loud = [](std::int16_t v) { return v > 500 || v < -500; };
  const auto first = std::find_if(s.begin(), s.end(), loud);
  const auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
  return first < last ? Samples(first, last) : Samples();
}

// A press as a user makes it, on the stage's microphone, whose packets are 0.8 s long under Wine (the stage's
// PULSE_LATENCY_MSEC=200), each dated by Wine when its timer hands it on rather than by its first sample: the
// service hears the whole question, and at most 0.15 s of what came before the key.
//
// The key goes up a second after the question: after the key the gate waits 1.5 s for the packet that holds its
// moment, and under Wine a packet may come up to two packets' length after its first sample.
constexpr std::chrono::milliseconds kKeyUpAfterTheQuestion{1000};

TEST_F(SpokenRequest, APressSendsLittleFromBeforeTheKeyAndTheQuestionWhole) {
  require_display();
  using Clock = std::chrono::steady_clock;
  const std::string question_text = "What time is it?";
  const Samples question = audible(speech(question_text, "question"));
  ASSERT_GT(question.size(), std::size_t(kRate / 2));
  GeminiLivePeer peer;
  peer.script({{GeminiLivePeer::Trigger::ActivityEnd,
                {gl::input_transcription(question_text), gl::output_transcription("Nine."), gl::turn_complete()}}});
  write_settings(profile());

  // Between what is said, the marker noise: every moment of what the microphone gave can be found again.
  Microphone mic(fifo_, Microphone::Between::Marker);
  ASSERT_TRUE(mic.is_open()) << "no reader on " << fifo_ << ": " << std::strerror(errno);
  auto daemon = start_daemon(peer);
  auto output = [&] { return lf(daemon->out()); };
  auto shows = [&](const std::string& line) { return output().find(line) != std::string::npos; };
  const bool ready = within(180s, [&] { return shows(kCaptureStarted) && !peer.client_messages(0).empty(); });
  ASSERT_TRUE(ready) << lines_of(output()) << daemon->err() << read_file(state() / "logs" / "startup_error.log");
  // Well over a packet of sound before the key: a cut that reaches too far back has it to take.
  std::this_thread::sleep_for(2s);

  // The key goes down and up as the test says, through a helper that is already running: its moments are when
  // the helper says SendInput took it. The system took it between the test's ask and that word; `asked_at` keeps
  // the ask, so that a loaded machine's late word is not counted against the program.
  TempDir keys;
  std::unique_ptr<ChildProcess> helper;
  fs::path signals;
  Clock::time_point asked_at;
  auto key = [&](const std::string& how) {
    asked_at = Clock::now();
    write_file(signals / how, "");
    EXPECT_TRUE(helper->wait_for_output("right Alt " + how, 60000)) << helper->out() << helper->err();
    return Clock::now();
  };
  // However the test ends, the key does not stay down for the tests after it.
  struct LetGo {
    std::function<void()> go;
    ~LetGo() { go(); }
  } let_go{[&] {
    if (!helper) return;
    const std::string out = helper->out();
    if (out.find("right Alt down") != std::string::npos && out.find("right Alt up") == std::string::npos) key("up");
  }};
  // The keyboard hook's thread starts beside the streams: a press it was not there for is pressed again.
  Clock::time_point down_at, down_asked_at;
  std::int64_t stage_late_ms = 0;
  bool held = false;
  for (int attempt = 0; attempt < 3 && !held; ++attempt) {
    if (helper) {
      key("up");
      helper->wait(kRunMs);
    }
    signals = keys.path() / std::to_string(attempt);
    fs::create_directories(signals);
    std::string folder = "Z:" + signals.string();
    std::replace(folder.begin(), folder.end(), '/', '\\');
    helper = std::make_unique<ChildProcess>(windows_argv({"right-alt", "press", folder}, helper_), windows_env());
    ASSERT_TRUE(helper->wait_for_output("waiting", kRunMs)) << helper->out() << helper->err();
    down_at = key("down");
    down_asked_at = asked_at;
    stage_late_ms = stage_microphone_late_ms();
    held = daemon->wait_for_output(kPttDown, 20000);
  }
  ASSERT_TRUE(held) << "the push-to-talk key did not reach the daemon" << lines_of(output());
  std::this_thread::sleep_until(down_at + 800ms);
  mic.say(question);
  ASSERT_TRUE(mic.said(120s));
  std::this_thread::sleep_until(mic.said_at() + kKeyUpAfterTheQuestion);
  const auto up_at = key("up");
  const auto ended_helper = helper->wait(kRunMs);
  EXPECT_EQ(ended_helper.exit_code, 0) << ended_helper.out << ended_helper.err;
  say("the key went up " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              up_at - mic.said_at()).count()) +
      " ms after the last of the question went into the microphone");
  auto has = [&](std::string_view needle) {
    const auto m = peer.client_messages(0);
    return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.find(needle) != s.npos; });
  };
  ASSERT_TRUE(within(120s, [&] { return has("\"activityEnd\""); })) << lines_of(output());
  EXPECT_EQ(mic.lost_bytes(), 0u) << "PulseAudio stopped reading the microphone while the question was said";

  const Samples sent = audio_sent(peer);
  const Samples heard = mic.heard();
  const auto sent_shape = envelope(sent, 16000);
  const auto heard_shape = envelope(heard, kRate);
  const auto question_shape = envelope(question, kRate);
  constexpr std::size_t kOpening = 50;  // 500 ms of 10-ms blocks
  ASSERT_GT(sent_shape.size(), kOpening);
  ASSERT_GT(question_shape.size(), kOpening);

  // Where the sent sound begins in what the microphone gave: the marker noise there is found by its loudness.
  const std::vector<double> opening(sent_shape.begin(), sent_shape.begin() + kOpening);
  const auto begins = best_match(opening, heard_shape);
  ASSERT_GE(begins.score, 0.9) << "the opening of the sent sound is not in what the microphone gave";
  const auto before_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(down_at - mic.heard_at(begins.lag * (kRate / 100)))
          .count();
  const auto word_ms = std::chrono::duration_cast<std::chrono::milliseconds>(down_at - down_asked_at).count();
  say("the sent sound begins " + std::to_string(before_ms) + " ms before the helper said the key went down, " +
      std::to_string(word_ms) + " ms after the test asked for it (correlation " + std::to_string(begins.score) +
      "); the stage's microphone handed sound on " + std::to_string(stage_late_ms) + " ms late then");
  // What still waited in the stage's microphone for the sound server at the key's moment reaches the program that
  // much later than the test said it, which a real microphone never does. The key went down no earlier than the
  // test asked for it: more than this is sure to be too much.
  EXPECT_LE(before_ms - word_ms, 150 + stage_late_ms) << "more than 0.15 s from before the key was sent";

  // The question in the sent sound, from its opening on, and the sent sound goes on to its end.
  const std::vector<double> question_opening(question_shape.begin(), question_shape.begin() + kOpening);
  const auto starts = best_match(question_opening, sent_shape);
  ASSERT_GE(starts.score, 0.9) << "the sent sound does not hold the question's opening";
  const std::size_t sent_of_question = std::min(sent_shape.size() - starts.lag, question_shape.size());
  say("the sent sound holds " + std::to_string(sent_of_question * 10) + " ms of the question's " +
      std::to_string(question_shape.size() * 10) + " ms");
  EXPECT_EQ(sent_of_question, question_shape.size()) << "the end of the question was not sent";
  if (sent_of_question == question_shape.size()) {
    EXPECT_GE(ncc(question_shape, sent_shape, starts.lag), 0.9) << "the sent sound does not hold the whole question";
  }

  daemon->signal(SIGINT);
  auto ended = daemon->wait(60000);
  EXPECT_EQ(ended.exit_code, 0) << ended_by(ended) << lines_of(lf(ended.out));
}

// With the sound server gone, the microphone cannot open: the daemon says so once at start (the microphone
// wins over the speaker), keeps trying, keeps serving its control interface, and ends on Ctrl+C.
TEST_F(WindowsProgram, WithoutASoundServerTheDaemonReportsNoMicrophoneAndKeepsRunning) {
  write_settings(profile());
  GeminiLivePeer peer;
  TempDir nowhere;
  EnvChanges env = kDaemonLog;
  env["GEMINI_LIVE_ENDPOINT"] = peer.endpoint();
  env["PULSE_SERVER"] = "unix:" + (nowhere.path() / "no-server").string();
  auto daemon = start_windows({"--cog"}, env);
  auto output = [&] { return lf(daemon->out()); };
  const std::string kUnavailable = "ERROR microphone unavailable at startup: ";

  // The report comes 4 seconds after the start; the capture thread has failed by then and tries again every 5.
  const bool reported = within(180s, [&] { return has_entry(daemon_log_entries(profile()), kUnavailable); });
  ASSERT_TRUE(reported) << lines_of(output()) << read_file(state() / "logs" / "startup_error.log");
  const auto entries = daemon_log_entries(profile());
  say("daemon log:\n" + read_file(state() / "logs" / "startup_error.log"));
  // "ERROR audio capture: <system text> (0x80070490)" per attempt, and the one report with the same text.
  const std::regex attempt_line(R"(ERROR audio capture: (.*) \(0x80070490\))");
  std::smatch m;
  const auto first = std::find_if(entries.begin(), entries.end(),
                                  [&](const std::string& e) { return std::regex_match(e, m, attempt_line); });
  ASSERT_TRUE(first != entries.end()) << "no failed capture attempt with \"no device\" in the daemon log";
  EXPECT_EQ(std::count(entries.begin(), entries.end(), kUnavailable + m[1].str()), 1);
  EXPECT_FALSE(has_entry(entries, "ERROR audio output unavailable at startup: ")) << "the microphone is told alone";

  // Still there: it tries again, and its control interface answers.
  ASSERT_TRUE(within(120s, [&] { return count_of(output(), "capture failed: ") >= 2; })) << lines_of(output());
  EXPECT_NE(output().find("; retrying in 5s"), std::string::npos) << lines_of(output());
  EXPECT_EQ(health_status(state() / "control.json"), 200);

  daemon->signal(SIGINT);
  auto ended = daemon->wait(60000);
  EXPECT_EQ(ended.exit_code, 0) << "the daemon did not end on Ctrl+C with status 0" << ended_by(ended)
                                << lines_of(lf(ended.out));
}

}  // namespace
}  // namespace ostrel::testing
