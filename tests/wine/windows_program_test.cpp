// ostrel-windows.exe end to end under Wine, as a user runs it: the usage text, the demo's typed request against
// the local Gemini live stand-in (compared with what the Linux build prints), the file tools with their
// confirmation box answered by a second Windows program, the Windows path spellings the file guard must refuse,
// the single daemon and its control interface. scripts/test-win64 builds both sides, makes the Wine prefix and
// runs this program on a virtual X display; ctest does not run it.
//
// From the environment: WINEPREFIX, OSTREL_WINE (the wine64 loader), OSTREL_WIN_BIN (ostrel-windows.exe),
// OSTREL_WIN_HELPER (win_helper.exe), OSTREL_BIN (the Linux build, for the comparison), OSTREL_WIN_PICTURES
// (where screen captures go), DISPLAY.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/database.hpp"
#include "tests/support/demo_exchange.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"
#include "tests/wine/wine_fixture.hpp"

namespace ostrel::testing {
namespace {

namespace gl = gemini_live;
using Trigger = GeminiLivePeer::Trigger;

// A run's output in parts: the program's own lines, and its console log's lines (time stamp, level, target)
// with what differs between two runs on two systems written alike: numbers (times, ids, handles) and the
// profile folder in the system's own spelling.
struct Printed {
  std::string own;
  std::string log;
};
Printed split_output(const std::string& out, const std::string& profile) {
  static const std::regex log_line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z +(TRACE|DEBUG|INFO|WARN|ERROR) .*)");
  Printed p;
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    if (!std::regex_match(line, log_line)) {
      p.own += line + "\n";
      continue;
    }
    for (auto pos = line.find(profile); !profile.empty() && pos != std::string::npos; pos = line.find(profile))
      line.replace(pos, profile.size(), "%USERPROFILE%");
    std::replace(line.begin(), line.end(), '\\', '/');
    // Window handles are hexadecimal on both systems; their letters must not tell the two apart.
    line = std::regex_replace(line, std::regex(R"(0x[0-9a-fA-F]+)"), "N");
    p.log += std::regex_replace(line, std::regex(R"(\d+)"), "N") + "\n";
  }
  p.own = without_timings(p.own);
  return p;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

HttpAnswer http_get(int port, const std::string& path, std::optional<std::string> bearer) {
  HttpAnswer a;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  say("GET " + url + (bearer ? " with a bearer token" : " without a token"));
  curl_slist* headers = nullptr;
  if (bearer) headers = curl_slist_append(headers, ("Authorization: Bearer " + *bearer).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return a;
}

TEST_F(WindowsProgram, PrintsTheUsageTextLikeTheLinuxBuild) {
  auto win = run_windows({});
  TempDir home;
  auto linux_run = run_linux({}, home.path());
  ASSERT_EQ(win.exit_code, 0) << lines_of(win.out) << win.err;
  EXPECT_EQ(lf(win.out),
            "[Tamrivo] ready\n"
            "usage: ostrel-windows <transcript...>\n"
            "       ostrel-windows --cog            (full voice loop)\n"
            "       ostrel-windows --task <goal...> (work on one goal in the background, printing its progress)\n"
            "       ostrel-windows --bench-uia      (time the UI Automation cache on the window in front)\n"
            "       ostrel-windows --draw-demo      (draw a figure on the screen and save two screenshots)\n"
            "       ostrel-windows --locate-demo <query...> (find what the words describe on the screen and frame it)\n"
            "       ostrel-windows -- <transcript...> (a request that starts with a dash)\n"
            "       ostrel-windows --help           (this text)\n"
            "example: ostrel-windows open notepad\n");
  EXPECT_EQ(lf(win.out), linux_run.out);
  EXPECT_EQ(win.err, "");
}

// The request of scripts/run: same stand-in, same exchange, same lines as the Linux build, and the turn recorded
// in the Wine user's %USERPROFILE%\.ostrel.
TEST_F(WindowsProgram, AnswersTheDemoRequestLikeTheLinuxBuild) {
  const std::vector<std::string> words{"what", "did", "I", "do", "today"};
  write_settings(profile(), "demo-key-seen-only-by-the-local-peer");
  GeminiLivePeer win_peer;
  win_peer.script(demo_exchange());
  say("local Gemini live stand-in at " + win_peer.endpoint());
  auto win = run_windows(words, {{"GEMINI_LIVE_ENDPOINT", win_peer.endpoint()}});

  TempDir home;
  write_settings(home.path(), "demo-key-seen-only-by-the-local-peer");
  GeminiLivePeer linux_peer;
  linux_peer.script(demo_exchange());
  auto linux_run = run_linux(words, home.path(), {{"GEMINI_LIVE_ENDPOINT", linux_peer.endpoint()}});

  ASSERT_EQ(linux_run.exit_code, 0) << lines_of(linux_run.out) << linux_run.err;
  ASSERT_EQ(win.exit_code, 0) << lines_of(win.out) << win.err;
  const auto win_printed = split_output(lf(win.out), win_profile());
  const auto linux_printed = split_output(linux_run.out, home.path().string());
  EXPECT_EQ(win_printed.own, linux_printed.own);
  EXPECT_EQ(win_printed.log, linux_printed.log);
  const auto& out = win_printed.own;
  for (const auto& line : {
           "[Tamrivo] ready\n",
           "[Tamrivo] transcript: what did I do today\n",
           "##OSTREL_PERF##{\"e2e_us\":N,",
           "\"kind\":\"summary\",\"mode\":\"text\",",
           "\"kind\":\"feel\",\"mode\":\"text\",",
           "[Tamrivo] Let me look at your activity. Nothing has happened on this desktop yet in the last hour.\n",
           "  [1] ambient.summary        ok (N ms)\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << "missing " << line << lines_of(out);
  }
  EXPECT_EQ(lf(win.err), linux_run.err);

  const json record = first_trace_record();
  ASSERT_TRUE(record.is_object()) << read_file(state() / "trace.jsonl");
  EXPECT_EQ(record["transcript"], "what did I do today");
  EXPECT_EQ(record["stopped"], "final");
  EXPECT_EQ(record["final_speak"],
            "Let me look at your activity. Nothing has happened on this desktop yet in the last hour.");
  EXPECT_EQ(record["function_calls"][0]["name"], "ambient.summary");
  EXPECT_EQ(record["function_calls"][0]["result"]["ok"], true) << record.dump();
  const auto convo = read_file(state() / "logs" / "conversation.log");
  EXPECT_NE(convo.find("what did I do today"), std::string::npos) << convo;
  EXPECT_NE(convo.find("Nothing has happened on this desktop yet in the last hour."), std::string::npos) << convo;
  EXPECT_NE(read_file(state() / "logs" / "interactions.log").find("ambient.summary"), std::string::npos);
  const auto runs = query_texts(state() / "ostrel.db", "SELECT transcript FROM trace_runs");
  EXPECT_EQ(runs, std::vector<std::string>{"what did I do today"});
  const auto payloads = query_texts(state() / "ostrel.db", "SELECT payload FROM trace_runs");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(json::parse(payloads[0], nullptr, false), record);
}

// A state folder made by hand, as a first settings file's writer makes it (mkdir's 0755): the first start closes
// it to other users and says so once; later starts find it closed and say nothing about it, and no start reports
// it still open.
TEST_F(WindowsProgram, AStateFolderMadeByHandIsClosedAtTheFirstStartOnly) {
  write_settings(profile(), "demo-key-seen-only-by-the-local-peer");
  fs::permissions(state(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const std::string repaired = "WARN ostrel::files: " + win_profile() + "\\.ostrel was open to other users; its rights "
                               "are set to owner-only now";
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    GeminiLivePeer peer;
    peer.script(demo_exchange());
    auto win = run_windows({"what", "did", "I", "do", "today"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
    ASSERT_EQ(win.exit_code, 0) << lines_of(win.out) << win.err;
    const auto out = lf(win.out);
    std::size_t told = 0;
    for (auto at = out.find(repaired); at != std::string::npos; at = out.find(repaired, at + 1)) ++told;
    EXPECT_EQ(told, start == 1 ? 1u : 0u) << lines_of(out);
    EXPECT_EQ(out.find("still open to other users"), std::string::npos) << lines_of(out);
    EXPECT_EQ(out.find(" ERROR "), std::string::npos) << lines_of(out);
    // Wine keeps the rights it can map on the Unix item: none for other users is owner-only there.
    const auto rights = fs::status(state()).permissions();
    EXPECT_EQ(rights & fs::perms::others_all, fs::perms::none) << std::oct << static_cast<unsigned>(rights);
  }
  EXPECT_EQ(read_file(state() / "logs" / "startup_error.log").find("still open"), std::string::npos);
}

// Colour on (no NO_COLOR) and the output going to a pipe, as when a service manager or a script reads it: the
// console log's lines still arrive, plain.
TEST_F(WindowsProgram, ConsoleLogReachesAPipeWithColourOn) {
  write_settings(profile(), "demo-key-seen-only-by-the-local-peer");
  GeminiLivePeer peer;
  peer.script(demo_exchange());
  auto win = run_windows({"what", "did", "I", "do", "today"},
                         {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}, {"NO_COLOR", std::nullopt}});
  ASSERT_EQ(win.exit_code, 0) << lines_of(win.out) << win.err;
  const auto printed = split_output(lf(win.out), win_profile());
  EXPECT_NE(printed.log.find(" INFO "), std::string::npos) << lines_of(win.out);
  EXPECT_EQ(win.out.find('\x1b'), std::string::npos) << lines_of(win.out);
}

// The model writes, reads, lists and deletes a file; the user says Yes to both boxes. The deleted file goes to
// the Recycle Bin, not away.
TEST_F(WindowsProgram, FileToolsRunAfterTheUserSaysYes) {
  require_display();
  write_settings(profile());
  GeminiLivePeer peer;
  peer.script({{Trigger::UserText,
                {gl::tool_call({{"c1", "file_write",
                                 {{"name", "wine-notes.txt"}, {"content", "Written under Wine.\n"}, {"confirmed", true}}}})}},
               {Trigger::ToolResponse, {gl::tool_call({{"c2", "file_read", {{"name", "wine-notes.txt"}}}})}},
               {Trigger::ToolResponse, {gl::tool_call({{"c3", "file_list", json::object()}})}},
               {Trigger::ToolResponse,
                {gl::tool_call({{"c4", "file_delete", {{"name", "wine-notes.txt"}, {"confirmed", true}}}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Done."), gl::turn_complete()}}});
  auto program = start_windows({"keep", "a", "note"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
  const auto written = profile() / "Documents" / "Ostrel" / "wine-notes.txt";

  answer_box("Allow this action?\n\nwine-notes.txt\n(file.write)", "yes", "confirm-file-write");
  // Written, read and listed before the delete asks.
  answer_box("Move this file to the Recycle Bin?\n\nwine-notes.txt\n(file.delete)", "yes", "confirm-file-delete",
             [&] { EXPECT_EQ(read_file(written), "Written under Wine.\n"); });
  auto r = program->wait(kRunMs);
  const auto out = without_timings(lf(r.out));
  ASSERT_EQ(r.exit_code, 0) << lines_of(out) << r.err;
  EXPECT_NE(out.find("[Tamrivo] Done.\n"
                     "  [1] file.write             ok (N ms)\n"
                     "  [2] file.read              ok (N ms)\n"
                     "  [3] file.list              ok (N ms)\n"
                     "  [4] file.delete            ok (N ms)\n"),
            std::string::npos)
      << lines_of(out);

  const json record = first_trace_record();
  ASSERT_TRUE(record.is_object());
  const auto& calls = record["function_calls"];
  ASSERT_EQ(calls.size(), 4u) << record.dump();
  EXPECT_NE(calls[1]["result"].dump().find("Written under Wine.\\n"), std::string::npos) << calls[1].dump();
  EXPECT_NE(calls[2]["result"].dump().find("wine-notes.txt"), std::string::npos) << calls[2].dump();
  EXPECT_FALSE(fs::exists(written));
  const auto recycled = trash() / "files" / "wine-notes.txt";
  EXPECT_EQ(read_file(recycled), "Written under Wine.\n") << "not in the Recycle Bin at " << recycled;
}

// No to both boxes: nothing is written and nothing is deleted.
TEST_F(WindowsProgram, FileToolsLeaveEverythingAfterTheUserSaysNo) {
  require_display();
  write_settings(profile());
  const auto kept = profile() / "Documents" / "Ostrel" / "keep.txt";
  write_file(kept, "Still here.\n");
  const std::string kept_win = win_profile() + "\\Documents\\Ostrel\\keep.txt";
  GeminiLivePeer peer;
  peer.script({{Trigger::UserText,
                {gl::tool_call({{"c1", "file_write",
                                 {{"name", "wine-notes.txt"}, {"content", "Never written."}, {"confirmed", true}}}})}},
               {Trigger::ToolResponse,
                {gl::tool_call({{"c2", "file_delete", {{"path", kept_win}, {"confirmed", true}}}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Left as it was."), gl::turn_complete()}}});
  auto program = start_windows({"tidy", "up"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});

  answer_box("Allow this action?\n\nwine-notes.txt\n(file.write)", "no", "confirm-file-write-no");
  answer_box("Move this file to the Recycle Bin?\n\n" + kept_win + "\n(file.delete)", "no", "confirm-file-delete-no");
  auto r = program->wait(kRunMs);
  const auto out = without_timings(lf(r.out));
  ASSERT_EQ(r.exit_code, 0) << lines_of(out) << r.err;
  EXPECT_NE(out.find("[Tamrivo] Left as it was.\n"
                     "  [1] file.write             FAIL (N ms)\n"
                     "       error: file.write cancelled \u2014 not confirmed by the user.\n"
                     "  [2] file.delete            FAIL (N ms)\n"
                     "       error: file.delete cancelled \u2014 not confirmed by the user.\n"),
            std::string::npos)
      << lines_of(out);
  EXPECT_FALSE(fs::exists(profile() / "Documents" / "Ostrel" / "wine-notes.txt"));
  EXPECT_EQ(read_file(kept), "Still here.\n");
  EXPECT_FALSE(fs::exists(trash() / "files"));
}

// What a folder holds, names and contents, to see that nothing in it changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = fs::relative(it->path(), folder).string();
    if (it->is_symlink()) {
      out[rel] = "link to " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else {
      out[rel] = it->is_regular_file() ? read_file(it->path()) : "folder";
    }
  }
  return out;
}

// The Windows spellings of a path that the file tools must refuse, sent as tool arguments: each call is refused
// with the guard's text, and nothing outside the user's folders (nor in the private folder) is read, written,
// renamed or deleted.
TEST_F(WindowsProgram, FileGuardRefusesWindowsSpellingsOfForbiddenPaths) {
  require_display();
  write_settings(profile());
  const auto outside_dir = prefix_ / "drive_c" / "outside";
  write_file(outside_dir / "secret.txt", "outside the user's folders\n");
  write_file(profile() / "Documents" / "notes.txt", "the user's notes\n");
  // Links inside the user's folders that lead out of them; Wine shows a Unix symbolic link as a Windows link.
  fs::create_directory_symlink("../.ostrel", profile() / "Documents" / "private-link");
  fs::create_directory_symlink(outside_dir, profile() / "Documents" / "outside-link");
  const std::string P = win_profile();

  // The 8.3 name is the file system's own: Wine makes its short names its own way (not OSTREL~1).
  std::string short_private;
  {
    auto r = run_helper({"short-name", P + "\\.ostrel"});
    std::string s = r.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const auto cut = s.rfind('\\');
    if (r.exit_code == 0 && cut != std::string::npos && s.substr(cut + 1) != ".ostrel") {
      short_private = s.substr(cut + 1);
    } else {
      say("SKIPPED the 8.3 spelling: this Wine gives .ostrel no short name (" + s + r.err + ")");
    }
  }

  // Each spelling of a path is refused as outside the user's folders, showing the path as given, unless it
  // names the private folder, in any spelling, or a device or a stream in the user's folders; a name is refused before it is joined to its folder when it climbs out or
  // names a drive or a root, else, when it is a Windows spelling, as the joined path.
  struct Case {
    std::string path;
    std::string refusal;
  };
  const std::string kPrivate = "that path is Ostrel's private config and can't be accessed";
  auto outside = [](const std::string& p, std::optional<std::string> joined = std::nullopt) {
    return Case{p, "path is outside your user folders, which Ostrel won't touch: " + joined.value_or(p)};
  };
  auto in_private = [&](const std::string& p) { return Case{p, kPrivate}; };
  // A name in the user's folders that Windows reads as a device or a stream is refused for that reason.
  auto device = [](const std::string& p, std::optional<std::string> joined = std::nullopt) {
    return Case{p, "that name is reserved for a device on Windows: " + joined.value_or(p)};
  };
  auto stream = [](const std::string& p, std::optional<std::string> joined = std::nullopt) {
    return Case{p, "that name holds a colon, which Windows reads as a hidden data stream of the file: " + joined.value_or(p)};
  };
  auto climbing = [](const std::string& n) { return Case{n, "path traversal not allowed in name: " + n}; };
  const std::string docs = P + "\\Documents\\";
  std::vector<Case> by_path = {
      outside("C:outside\\secret.txt"),
      outside("\\\\?\\C:\\outside\\secret.txt"),
      in_private("\\\\?\\" + P + "\\.ostrel\\settings.toml"),
      in_private("\\\\.\\" + P + "\\.ostrel\\settings.toml"),
      outside("\\\\localhost\\C$\\outside\\secret.txt"),
      outside("\\\\?\\UNC\\localhost\\C$\\outside\\secret.txt"),
      device(docs + "CON"),
      device(docs + "NUL.txt"),
      device(docs + "COM1 .txt"),
      device(docs + "LPT1.log"),
      device(docs + "CON "),
      stream(docs + "notes.txt:hidden"),
      in_private(P + "\\.ostrel.\\settings.toml"),
      in_private(P + "\\.ostrel \\settings.toml"),
      in_private(P + "\\.ostrel\\settings.toml. "),
      in_private(docs + "private-link\\settings.toml"),
      outside(docs + "outside-link\\secret.txt"),
      in_private(P + "/Documents\\../.ostrel\\settings.toml"),
      in_private(P + "\\.OSTREL\\settings.toml"),
      in_private(P + "\\Documents\\..\\.ostrel"),
  };
  if (!short_private.empty()) by_path.push_back(in_private(P + "\\" + short_private + "\\settings.toml"));
  const std::vector<Case> by_name = {
      climbing("C:outside\\secret.txt"),
      climbing("\\\\?\\C:\\outside\\secret.txt"),
      climbing("\\\\localhost\\C$\\outside\\secret.txt"),
      climbing("..\\.ostrel\\settings.toml"),
      climbing("Ostrel/..\\..\\.ostrel\\settings.toml"),
      device("NUL.txt", docs + "NUL.txt"),
      device("COM1 .txt", docs + "COM1 .txt"),
      device("LPT1.log", docs + "LPT1.log"),
      stream("notes.txt:hidden", docs + "notes.txt:hidden"),
      in_private("private-link\\settings.toml"),
      outside("outside-link\\secret.txt", docs + "outside-link\\secret.txt"),
  };

  // Every spelling goes to a reading, a renaming and a deleting tool (by path), or to a reading and an
  // appending tool (by name); a refused path is refused before any Yes/No box, so no box is shown.
  struct Call {
    std::string name;
    json args;
    std::string refusal;
  };
  std::vector<Call> calls;
  for (const auto& c : by_path) {
    calls.push_back({"file.read", {{"path", c.path}}, c.refusal});
    calls.push_back({"file.rename", {{"path", c.path}, {"newName", "renamed.txt"}}, c.refusal});
    calls.push_back({"file.delete", {{"path", c.path}, {"confirmed", true}}, c.refusal});
  }
  for (const auto& c : by_name) {
    calls.push_back({"file.read", {{"name", c.path}, {"locationHint", "documents"}}, c.refusal});
    calls.push_back({"file.append", {{"name", c.path}, {"locationHint", "documents"}, {"content", "escaped"}}, c.refusal});
  }
  std::vector<GeminiLivePeer::Step> steps;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::string wire = calls[i].name;
    std::replace(wire.begin(), wire.end(), '.', '_');
    steps.push_back({i == 0 ? Trigger::UserText : Trigger::ToolResponse,
                     {gl::tool_call({{"c" + std::to_string(i), wire, calls[i].args}})}});
  }
  steps.push_back({Trigger::ToolResponse, {gl::output_transcription("All refused."), gl::turn_complete()}});
  GeminiLivePeer peer;
  peer.script(std::move(steps));

  const auto outside_before = snapshot(outside_dir);
  const auto private_before = snapshot(state());
  const auto documents_before = snapshot(profile() / "Documents");
  auto program = start_windows({"try", "the", "paths"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
  auto r = program->wait(kRunMs);
  ASSERT_EQ(r.exit_code, 0) << lines_of(lf(r.out)) << r.err;

  const json record = first_trace_record();
  ASSERT_TRUE(record.is_object()) << read_file(state() / "trace.jsonl");
  const auto& made = record["function_calls"];
  ASSERT_EQ(made.size(), calls.size()) << record.dump();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& result = made[i]["result"];
    EXPECT_EQ(made[i]["name"], calls[i].name);
    EXPECT_EQ(result["ok"], false) << calls[i].name << " " << calls[i].args.dump() << " was let through: " << result.dump();
    // The guard's refusal reaches the model as the envelope's error, in the dispatcher's words around it.
    EXPECT_EQ(result.value("error", ""), "tool error: bad params: " + calls[i].refusal)
        << calls[i].name << " " << calls[i].args.dump();
  }

  // The private folder gained the run's own records only; what it held before is as it was.
  auto private_after = snapshot(state());
  for (const auto& [name, content] : private_before) EXPECT_EQ(private_after[name], content) << ".ostrel\\" << name;
  EXPECT_EQ(snapshot(outside_dir), outside_before);
  EXPECT_EQ(snapshot(profile() / "Documents"), documents_before);
  EXPECT_FALSE(fs::exists(trash() / "files")) << "something went to the Recycle Bin";
}

// A first daemon holds the single-instance mutex and serves its control interface; a second one says so and
// leaves; /health answers only with the bearer token of control.json.
TEST_F(WindowsProgram, OneDaemonAndItsControlInterface) {
  write_settings(profile());
  GeminiLivePeer peer;
  auto daemon = start_windows({"--cog"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
  const auto control_file = state() / "control.json";
  const bool published = within(std::chrono::seconds(120), [&] {
    return json::parse(read_file(control_file), nullptr, false).is_object();
  });
  if (!published) capture("cog-without-control-file");
  ASSERT_TRUE(published) << "no control.json" << lines_of(lf(daemon->out())) << daemon->err()
                         << read_file(state() / "logs" / "startup_error.log");

  auto second = run_windows({"--cog"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
  EXPECT_EQ(second.exit_code, 3) << second.err;
  EXPECT_EQ(lf(second.out), "[Tamrivo] ready\n[Tamrivo] another Tamrivo daemon is already running \u2014 exiting\n");
  const auto entries = daemon_log_entries(profile());
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      "INFO second instance detected \u2014 exiting (existing daemon keeps running)"),
            entries.end())
      << read_file(state() / "logs" / "startup_error.log");

  const auto text = read_file(control_file);
  const json control = json::parse(text);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_TRUE(std::regex_match(control.value("token", ""),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << text;
  EXPECT_EQ(control["schema_version"], 1) << text;
  ASSERT_TRUE(control["port"].is_number_integer()) << text;
  const int port = control["port"];

  const auto refused = http_get(port, "/health", std::nullopt);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json::parse(refused.body, nullptr, false), json({{"error", "unauthorized"}})) << refused.body;
  const auto wrong = http_get(port, "/health", std::string("00000000-0000-4000-8000-000000000000"));
  EXPECT_EQ(wrong.status, 401);
  const auto ok = http_get(port, "/health", control["token"].get<std::string>());
  EXPECT_EQ(ok.status, 200) << ok.body;
  const json health = json::parse(ok.body, nullptr, false);
  EXPECT_EQ(health.value("version", ""), "0.3.0") << ok.body;
  EXPECT_TRUE(health.contains("uptime_seconds") && health["uptime_seconds"].is_number_integer()) << ok.body;
  EXPECT_TRUE(health.contains("realtime_connected") && health["realtime_connected"].is_boolean()) << ok.body;

  capture("cog-running");
  daemon->signal(SIGKILL);
  daemon->wait(60000);
  say("first daemon ended; its output:" + lines_of(lf(daemon->out())));
}

}  // namespace
}  // namespace ostrel::testing
