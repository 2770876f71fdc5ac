#include <gtest/gtest.h>

#include <cstring>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/voice/base64.hpp"
#include "platform/sim/sound/audio.hpp"
#include "platform/sim/system/single_instance.hpp"
#include "tests/support/database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"
#include "tests/support/source_tree.hpp"
#include "tests/support/spoken_request.hpp"

namespace ostrel::main {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBanner =
    "[Tamrivo] cognition demo \u2014 hold RAlt and ask, Ctrl+Shift+F9 to cancel, Ctrl+C to exit\n";

// The built program as the voice daemon, with a profile and a mutex folder of its own.
class CogProgram : public ::testing::Test {
 protected:
  CogProgram() {
    fs::create_directories(mutexes());
    write_scene(json::object());
  }
  fs::path mutexes() const { return home.path() / "mutexes"; }
  fs::path state() const { return home.path() / ".ostrel"; }
  fs::path scene_file() const { return home.path() / "scene.json"; }
  // The scene always keeps the daemon's mutex in this test's folder.
  void write_scene(json scene) {
    scene["single_instance"] = {{"folder", mutexes().string()}};
    testing::write_file(scene_file(), scene.dump(2));
  }
  testing::EnvChanges env() const {
    return {{"USERPROFILE", home.path().string()},
            {"OSTREL_SIM_SCENE", scene_file().string()},
            {"NO_COLOR", "1"},
            {"OSTREL_LOG", "off"}};
  }
  std::vector<std::string> daemon_log_entries() const { return testing::daemon_log_entries(home.path()); }
  testing::TempDir home;
};

// Another process holds the daemon's name: this one says so and leaves before it reads its settings.
TEST_F(CogProgram, SecondInstanceLeavesQuietly) {
  platform::sim::SimSingleInstance running;
  running.set_folder(mutexes());
  ASSERT_FALSE(running.create_mutex("Global\\TamrivoVoiceDaemon").already_exists());

  auto r = testing::run_process({testing::program_path(), "--cog"}, env());
  EXPECT_EQ(r.exit_code, 3) << "no daemon of this start runs: " << r.err;
  EXPECT_EQ(r.out, "[Tamrivo] ready\n[Tamrivo] another Tamrivo daemon is already running \u2014 exiting\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(daemon_log_entries(),
            std::vector<std::string>{"INFO second instance detected \u2014 exiting (existing daemon keeps running)"});
  EXPECT_FALSE(fs::exists(state() / "control.json"));
}

// Polls what another process does; false when it has not happened within a minute.
template <class P>
bool within_a_minute(P done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET /health of the daemon that control.json names.
json health(const fs::path& control_file) {
  const json control = json::parse(testing::read_file(control_file));
  std::string body;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(control["port"].get<int>()) + "/health";
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + control["token"].get<std::string>()).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const auto rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK ? json::parse(body, nullptr, false) : json();
}

std::vector<std::uint8_t> le_bytes(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::int16_t s : samples) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return out;
}

// The driver's failure is told at once; the daemon stays up without a voice (its foreground watcher keeps it
// running) until the process is ended.
TEST_F(CogProgram, VoiceAgentThatCannotBeBuiltLeavesTheDaemonUpWithoutAVoice) {
  testing::write_settings(home.path(), "local-peer-key", "[voice]\nkind = \"carrier_pigeon\"\n");
  testing::ChildProcess daemon({testing::program_path(), "--cog"}, env());
  auto driver_ended = [&] {
    for (const auto& e : daemon_log_entries())
      if (e.starts_with("ERROR session driver ended: build voice agent: ")) return true;
    return false;
  };
  ASSERT_TRUE(within_a_minute(driver_ended)) << testing::read_file(state() / "logs" / "startup_error.log") << daemon.err();
  ASSERT_TRUE(within_a_minute([&] { return fs::exists(state() / "control.json"); }));
  const json h = health(state() / "control.json");
  EXPECT_EQ(h["realtime_connected"], false) << h.dump();
  EXPECT_EQ(daemon.out(), std::string("[Tamrivo] ready\n") + kBanner);
  EXPECT_EQ(daemon.err().find("fatal"), std::string::npos) << daemon.err();
  const auto entries = daemon_log_entries();
  EXPECT_TRUE(entries.front().starts_with("INFO daemon start v0.3.0 pid ")) << entries.front();
  EXPECT_EQ(std::ranges::count_if(entries, [](const std::string& e) { return e.starts_with("FATAL"); }), 0);

  daemon.signal(SIGINT);
  daemon.wait(60000);
}

// Ctrl+C, SIGTERM and a terminal that went away (SIGHUP) end the daemon as its own end does: no control.json stays
// behind with a dead port and an old token for the next reader.
TEST_F(CogProgram, EndedFromOutsideItLeavesNoControlFile) {
  testing::write_settings(home.path(), "local-peer-key", "[voice]\nkind = \"carrier_pigeon\"\n");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // A signal this run was started to ignore (nohup) is ignored by the daemon it starts as well, as it should be.
    struct sigaction inherited{};
    if (::sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    testing::ChildProcess daemon({testing::program_path(), "--cog"}, env());
    // This daemon's own file: one left by the case before must not stand for it.
    const auto own = [&] {
      const auto file = json::parse(testing::read_file(state() / "control.json"), nullptr, false);
      return file.is_object() && file.value("pid", -1) == daemon.pid();
    };
    ASSERT_TRUE(within_a_minute(own)) << daemon.err() << testing::read_file(state() / "control.json");
    daemon.signal(sig);
    const auto ended = daemon.wait(60000);
    EXPECT_EQ(ended.signal, sig) << "exit code " << ended.exit_code << ended.err;
    EXPECT_FALSE(fs::exists(state() / "control.json")) << testing::read_file(state() / "control.json");
  }
}

// The README's line that asks the running daemon for /health, as a user copies it.
std::string readme_health_line() {
  const std::string readme = testing::read_source("README.md");
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    const auto text = line.find_first_not_of(' ');
    if (text != std::string::npos && line.compare(text, 5, "curl ") == 0 && line.find("/health") != std::string::npos)
      return line.substr(text);
  }
  return {};
}

// The README's curl line, run as written from a Linux shell (HOME, no USERPROFILE), gets the daemon's health: the
// daemon wrote control.json where the line reads it, and the line sends the file's token.
TEST_F(CogProgram, TheReadmesHealthLineGetsTheHealth) {
  const std::string line = readme_health_line();
  ASSERT_FALSE(line.empty()) << "no curl line for /health in README.md";
  testing::write_settings(home.path());
  testing::GeminiLivePeer peer;
  auto environment = env();
  environment["USERPROFILE"] = std::nullopt;
  environment["HOME"] = home.path().string();
  environment["GEMINI_LIVE_ENDPOINT"] = peer.endpoint();
  testing::ChildProcess daemon({testing::program_path(), "--cog"}, environment);
  const auto own = [&] {
    const auto file = json::parse(testing::read_file(state() / "control.json"), nullptr, false);
    return file.is_object() && file.value("pid", -1) == daemon.pid();
  };
  ASSERT_TRUE(within_a_minute(own)) << daemon.err();

  auto asked = testing::run_process({"/bin/bash", "-c", line}, {{"HOME", home.path().string()}});
  EXPECT_EQ(asked.exit_code, 0) << asked.err;
  const json h = json::parse(asked.out, nullptr, false);
  ASSERT_TRUE(h.is_object()) << asked.out << asked.err;
  EXPECT_EQ(h["version"], "0.3.0");
  EXPECT_TRUE(h["uptime_seconds"].is_number_unsigned()) << h.dump();
  EXPECT_TRUE(h["realtime_connected"].is_boolean()) << h.dump();
  // Without the header the same address is refused.
  const auto address = line.rfind(" \"http://");
  ASSERT_NE(address, std::string::npos) << line;
  const std::string bare = "curl --noproxy 127.0.0.1" + line.substr(address);
  auto refused = testing::run_process({"/bin/bash", "-c", bare}, {{"HOME", home.path().string()}});
  EXPECT_EQ(refused.out, R"({"error":"unauthorized"})");

  daemon.signal(SIGINT);
  daemon.wait(60000);
}

// The scene's user switches between programs: the world model's foreground follows every switch into
// ostrel.db, and the activity timeline records only the switches to another program.
TEST_F(CogProgram, ForegroundFollowsTheDesktopIntoTheDatabase) {
  const std::string chrome = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  json scene = {
      {"windows", json::array({
                      {{"hwnd", 65552}, {"title", "Inbox"}, {"pid", 4000}, {"rect", {0, 0, 1280, 800}}, {"image", chrome}},
                      {{"hwnd", 65568}, {"title", "Docs"}, {"pid", 4001}, {"rect", {0, 0, 1280, 800}}, {"image", chrome}},
                      {{"hwnd", 65584}, {"title", "notes.txt"}, {"pid", 4100}, {"image", "C:\\Windows\\notepad.exe"}},
                      {{"hwnd", 65600}, {"title", "Task Manager"}, {"pid", 4200}, {"image_error", 5}},
                  })},
      {"foreground", 65552},
      {"timeline", json::array({
                       {{"wait_for", "foreground_hook"}},
                       // Apart in time, so that the timeline's rows sort by their time.
                       {{"after_ms", 20}, {"do", "foreground"}, {"hwnd", 65568}},
                       {{"after_ms", 20}, {"do", "foreground"}, {"hwnd", 65584}},
                       {{"after_ms", 20}, {"do", "foreground"}, {"hwnd", 65600}},
                       {{"after_ms", 20}, {"do", "foreground"}, {"hwnd", 65552}},
                   })},
  };
  write_scene(scene);
  testing::write_settings(home.path());
  testing::GeminiLivePeer peer;
  auto environment = env();
  environment["GEMINI_LIVE_ENDPOINT"] = peer.endpoint();
  testing::ChildProcess daemon({testing::program_path(), "--cog"}, environment);

  const auto db = state() / "ostrel.db";
  auto rows = [&](const char* sql) { return testing::query_texts(db, sql); };
  // The first reading, the second Chrome window, Notepad and Chrome again; Task Manager cannot be read.
  ASSERT_TRUE(within_a_minute([&] { return rows("SELECT payload FROM snapshots").size() >= 4; }))
      << daemon.err() << testing::read_file(state() / "logs" / "startup_error.log");
  ASSERT_TRUE(within_a_minute([&] { return rows("SELECT payload FROM ambient_events").size() >= 3; }));

  std::multiset<std::uint64_t> windows;
  for (const auto& payload : rows("SELECT payload FROM snapshots")) {
    const json s = json::parse(payload);
    windows.insert(s["foreground"]["hwnd"].get<std::uint64_t>());
  }
  EXPECT_EQ(windows, (std::multiset<std::uint64_t>{65552, 65552, 65568, 65584}));
  std::vector<std::string> changes;
  for (const auto& payload : rows("SELECT payload FROM ambient_events ORDER BY ts_ms, id")) {
    const json e = json::parse(payload);
    EXPECT_EQ(e["kind"]["type"], "foreground_changed");
    EXPECT_EQ(e["kind"]["title"], nullptr);
    changes.push_back(e["kind"]["process_name"].get<std::string>() + " " + e["kind"]["kind"].get<std::string>());
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"chrome.exe browser", "notepad.exe app", "chrome.exe browser"}));

  daemon.signal(SIGINT);
  daemon.wait(60000);
}

// Hold right Alt, ask, hear the answer: the built daemon against the local Gemini live peer, with a question
// that espeak-ng speaks into the stand-in microphone.
TEST_F(CogProgram, SpokenRequestIsAnsweredAloud) {
  using testing::GeminiLivePeer;
  namespace gl = testing::gemini_live;
  const fs::path question = home.path() / "question.wav";
  const fs::path speaker = home.path() / "speaker.wav";
  ASSERT_TRUE(testing::make_speech_wav("What time is it?", question)) << "espeak-ng is installed by scripts/setup";
  testing::write_file(scene_file(), testing::spoken_request_scene(question, speaker, mutexes()).dump(2));
  testing::write_settings(home.path());

  // Three chunks of reply audio that cannot be taken for one another, nor for silence.
  std::vector<std::vector<std::int16_t>> reply(3);
  for (int i = 0; i < 4800; ++i) reply[0].push_back(static_cast<std::int16_t>(100 + i % 700));
  reply[1].assign(2400, -3000);
  for (int i = 0; i < 3600; ++i) reply[2].push_back(static_cast<std::int16_t>(i % 2 ? 2500 : -2500));
  GeminiLivePeer peer;
  peer.script({{GeminiLivePeer::Trigger::ActivityEnd,
                {gl::input_transcription("What time is it?"), gl::model_audio(le_bytes(reply[0])),
                 gl::model_audio(le_bytes(reply[1])), gl::model_audio(le_bytes(reply[2])),
                 gl::output_transcription("It is noon."), gl::turn_complete()}}});

  auto environment = env();
  environment["GEMINI_LIVE_ENDPOINT"] = peer.endpoint();
  environment["OSTREL_LOG"] = "info";
  testing::ChildProcess daemon({testing::program_path(), "--cog"}, environment);

  // The peer hears the turn: activityStart, the question at 16 kHz, the per-turn context, activityEnd.
  auto messages = [&] { return peer.client_messages(0); };
  auto has = [](const std::vector<std::string>& m, std::string_view needle) {
    return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.find(needle) != s.npos; });
  };
  ASSERT_TRUE(within_a_minute([&] { return has(messages(), "\"activityEnd\""); }))
      << ::testing::PrintToString(messages()) << daemon.err();
  std::vector<std::string> kinds;
  std::size_t audio_samples = 0;
  for (const auto& text : messages()) {
    const json m = json::parse(text);
    if (m.contains("setup")) {
      kinds.push_back("setup");
    } else if (m.contains("clientContent")) {
      EXPECT_EQ(m["clientContent"]["turnComplete"], false);
      EXPECT_TRUE(m["clientContent"]["turns"][0]["parts"][0]["text"].get<std::string>().starts_with("Per-turn context:\n"));
      kinds.push_back("context");
    } else if (m["realtimeInput"].contains("audio")) {
      EXPECT_EQ(m["realtimeInput"]["audio"]["mimeType"], "audio/pcm;rate=16000");
      auto pcm = voice::base64::decode(m["realtimeInput"]["audio"]["data"].get<std::string>());
      ASSERT_TRUE(pcm.has_value());
      audio_samples += pcm->size() / 2;
      if (kinds.back() != "audio") kinds.push_back("audio");
    } else {
      kinds.push_back(m["realtimeInput"].begin().key());
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"setup", "activityStart", "audio", "context", "activityEnd"}));
  // The whole question went out, resampled from the microphone's 24 kHz to 16 kHz.
  const std::size_t question_24k = platform::sim::read_wav_24k_mono(question).size();
  EXPECT_GE(audio_samples, question_24k * 2 / 3);
  EXPECT_LE(audio_samples, question_24k * 2 / 3 + 16000) << "no more than the question and the release";

  // The answer comes out of the speaker, in order.
  std::vector<std::int16_t> expected;
  for (const auto& chunk : reply) expected.insert(expected.end(), chunk.begin(), chunk.end());
  std::vector<std::int16_t> heard;
  ASSERT_TRUE(within_a_minute([&] {
    heard.clear();
    for (std::int16_t s : platform::sim::read_wav_24k_mono(speaker))
      if (s != 0) heard.push_back(s);
    return heard.size() >= expected.size();
  })) << heard.size();
  EXPECT_EQ(heard, expected);

  // The turn is recorded, and the session stays open for the next one.
  ASSERT_TRUE(within_a_minute([&] { return testing::read_file(state() / "trace.jsonl").find("noon") != std::string::npos; }));
  const json record = json::parse(testing::read_file(state() / "trace.jsonl"));
  EXPECT_EQ(record["transcript"], "What time is it?");
  EXPECT_EQ(record["final_speak"], "It is noon.");
  EXPECT_TRUE(within_a_minute([&] {
    const std::string convo = testing::read_file(state() / "logs" / "conversation.log");
    return convo.find("What time is it?") != std::string::npos && convo.find("It is noon.") != std::string::npos;
  })) << testing::read_file(state() / "logs" / "conversation.log");
  EXPECT_NE(daemon.out().find(" INFO ostrel::realtime: voice session open"), std::string::npos) << daemon.out();
  const json h = health(state() / "control.json");
  EXPECT_EQ(h["version"], "0.3.0");
  EXPECT_EQ(h["realtime_connected"], true) << h.dump();

  // A second daemon meanwhile says so and leaves the first alone.
  auto second = testing::run_process({testing::program_path(), "--cog"}, environment);
  EXPECT_EQ(second.exit_code, 3) << second.err;
  EXPECT_TRUE(second.out.ends_with("[Tamrivo] another Tamrivo daemon is already running \u2014 exiting\n")) << second.out;
  const auto entries = daemon_log_entries();
  EXPECT_EQ(entries.front(), "INFO daemon start v0.3.0 pid " + std::to_string(daemon.pid()));
  EXPECT_EQ(entries.back(), "INFO second instance detected \u2014 exiting (existing daemon keeps running)");
  EXPECT_EQ(health(state() / "control.json")["realtime_connected"], true);

  // Ctrl+C ends the daemon the console's way.
  daemon.signal(SIGINT);
  daemon.wait(60000);
}

}  // namespace
}  // namespace ostrel::main
