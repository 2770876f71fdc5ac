#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cctype>
#include <set>

#include "core/kit/async.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/files/file_grep.hpp"

namespace ostrel::actuator::file_grep {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using tools::Json;

class FileGrepTest : public testing::SimTest {
 protected:
  // The host's public folder may hold the test's temporary folders, which would put "outside" among the user's.
  testing::ScopedEnv no_public{"PUBLIC", nullptr};
  fs::path workspace() const { return profile_dir.path() / "Documents" / "Ostrel"; }

  tools::ToolResult grep(Json params, bool given_up = false) {
    tools::ToolSpec spec;
    spec.name = "file.grep";
    auto tool = std::make_shared<FileGrepTool>(std::move(spec));
    return kit::run_sync([](std::shared_ptr<FileGrepTool> t, Json p, bool cancel) -> kit::Task<tools::ToolResult> {
      tools::ToolContext ctx;
      ctx.cancel->store(cancel);
      co_return co_await t->call(p, ctx);
    }(tool, std::move(params), given_up));
  }
  Json data(Json params) {
    auto r = grep(std::move(params));
    EXPECT_TRUE(r && r->ok) << (r ? r->error : r.error().text());
    return r ? r->data : Json();
  }
  static std::vector<std::string> paths(const Json& d) {
    std::vector<std::string> out;
    for (const auto& h : d["hits"]) out.push_back(fs::path(h["path"].get<std::string>()).filename().string());
    return out;
  }
};

TEST_F(FileGrepTest, QueryChecks) {
  struct Case {
    Json params;
    std::string error;
  } cases[] = {
      {Json::object(), "file.grep requires non-empty query"},
      {Json{{"query", "   \t"}}, "file.grep requires non-empty query"},
      {Json{{"query", 42}}, "file.grep requires non-empty query"},
      {Json{{"query", std::string(201, 'a')}}, "query too long (max 200)"},
      // 101 two-byte characters are 202 bytes.
      {Json{{"query", [] { std::string s; for (int i = 0; i < 101; ++i) s += "\u00e9"; return s; }()}},
       "query too long (max 200)"},
      {Json{{"query", "x"}, {"locationHint", "nowhere"}}, "unknown location: nowhere"},
  };
  for (const auto& c : cases) {
    auto r = grep(c.params);
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.params.dump();
  }
  EXPECT_TRUE(grep(Json{{"query", std::string(200, 'a')}}));
}

TEST_F(FileGrepTest, AnswerShapeCaseFoldingAndSnippets) {
  write_file(workspace() / "plan.txt",
             "intro\r\n  the Budget is set  \r\nnothing\r\nBUDGET\r\n" + std::string(100, 'b') + "budget\n" +
                 std::string(74, 'x') + "budget\nlast budget");
  write_file(workspace() / "accents.txt", "\u00c9t\u00e9 here\n\u00e9t\u00e9 there\n");
  auto d = data(Json{{"query", "  budget "}});
  EXPECT_EQ(d["query"], "budget");
  EXPECT_EQ(d["root"], workspace().string());
  EXPECT_EQ(d["depth_cap"], 4);
  EXPECT_EQ(d["files_cap"], 200);
  EXPECT_EQ(d["hits_cap"], 50);
  EXPECT_EQ(d["files_scanned"], 2);
  ASSERT_EQ(d["hits"].size(), 5u);
  std::vector<std::pair<int, std::string>> got;
  for (const auto& h : d["hits"]) got.emplace_back(h["line"].get<int>(), h["snippet"].get<std::string>());
  const std::string cut = std::string(80, 'b') + "\u2026";
  const std::string whole = std::string(74, 'x') + "budget";
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{
                     {2, "the Budget is set"}, {4, "BUDGET"}, {5, cut}, {6, whole}, {7, "last budget"}}));

  // Letters outside ASCII match only in their own case.
  auto accents = data(Json{{"query", "\u00c9T\u00e9"}});
  ASSERT_EQ(accents["hits"].size(), 1u);
  EXPECT_EQ(accents["hits"][0]["snippet"], "\u00c9t\u00e9 here");

  auto r = grep(Json{{"query", "absent"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "No matches in 2 files.");
  EXPECT_EQ(grep(Json{{"query", "budget"}})->summary, "5 hit(s) across 2 files.");
}

TEST_F(FileGrepTest, ExtensionFilter) {
  EXPECT_EQ(normalize_extension("..MD"), "md");
  EXPECT_EQ(normalize_extension("."), std::nullopt);
  EXPECT_EQ(normalize_extension(""), std::nullopt);
  for (auto name : {"a.md", "b.TXT", "c.rs", "d", "e.tar.gz", ".hidden.md"}) write_file(workspace() / name, "needle\n");
  struct Case {
    Json extensions;
    std::uint64_t scanned;
  } cases[] = {
      {Json::array({".MD", "txt", 7}), 2},
      {Json::array(), 0},
      {Json::array({"."}), 0},
      {Json("md"), 5},  // not an array: no filter
      {Json::array({"tar.gz"}), 0},
      {Json::array({"gz"}), 1},
  };
  for (const auto& c : cases) {
    auto d = data(Json{{"query", "needle"}, {"extensions", c.extensions}});
    EXPECT_EQ(d["files_scanned"], c.scanned) << c.extensions.dump();
    EXPECT_EQ(d["hits"].size(), c.scanned) << c.extensions.dump();
  }
}

TEST_F(FileGrepTest, SkipsHiddenLinksBinaryOversizeAndDeepFolders) {
  const auto w = workspace();
  write_file(w / ".env", "needle");
  write_file(w / ".git" / "config", "needle");
  write_file(w / "outside" / "linked.txt", "needle");
  fs::create_directory_symlink(w / "outside", w / "junction");
  fs::create_symlink(w / "outside" / "linked.txt", w / "link.txt");
  std::string nul511(600, 'n');
  nul511[511] = '\0';
  nul511 += "\nneedle";
  write_file(w / "nul511.txt", nul511);
  std::string nul512 = nul511;
  nul512[511] = 'n';
  nul512[512] = '\0';
  write_file(w / "nul512.txt", nul512);
  std::string exact(kMaxFileBytes - 7, 'x');
  exact = "needle\n" + exact;
  write_file(w / "exact.txt", exact);
  write_file(w / "over.txt", exact + "x");
  write_file(w / "1" / "2" / "3" / "4" / "four.txt", "needle");
  write_file(w / "1" / "2" / "3" / "4" / "5" / "five.txt", "needle");
  auto d = data(Json{{"query", "needle"}});
  auto found = paths(d);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"exact.txt", "four.txt", "linked.txt", "nul512.txt"}));
  // outside/linked.txt through the real folder, nul511 counted without hits; over.txt, links, hidden and deep
  // entries are never counted.
  EXPECT_EQ(d["files_scanned"], 5);
}

TEST_F(FileGrepTest, HitAndFileCaps) {
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "needle " + std::to_string(i) + "\n";
  write_file(workspace() / "sixty.txt", sixty);
  write_file(workspace() / "sub" / "other.txt", "needle\n");
  auto d = data(Json{{"query", "needle"}});
  EXPECT_EQ(d["hits"].size(), 50u);
  EXPECT_EQ(d["hits"][49]["line"], 50);
  // The root's files come first; once 50 hits are in, no further file is read.
  EXPECT_EQ(d["files_scanned"], 1);

  EXPECT_EQ(d["files_cap_reached"], false);

  fs::remove_all(workspace());
  for (int i = 0; i < 300; ++i) write_file(workspace() / ("f" + std::to_string(i) + ".txt"), "plain\n");
  EXPECT_EQ(data(Json{{"query", "needle"}})["files_scanned"], 200);
}

// A search that stopped at its file cap does not read as a search of everything.
TEST_F(FileGrepTest, ASearchStoppedAtTheFileCapSaysSo) {
  const std::string stopped = " The search stopped at its limit of 200 files; files beyond it were not searched.";
  struct Case {
    const char* name;
    int root_files;
    int sub_files;  // in a folder below, which the walk reaches last
    const char* summary;
    bool capped;
  } cases[] = {
      {"more files in the root", 250, 0, "No matches in 200 files.", true},
      {"a folder not entered", 200, 1, "No matches in 200 files.", true},
      {"exactly the cap", 200, 0, "No matches in 200 files.", false},
      {"under the cap", 10, 5, "No matches in 15 files.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(workspace());
    for (int i = 0; i < c.root_files; ++i) write_file(workspace() / ("f" + std::to_string(i) + ".txt"), "plain\n");
    for (int i = 0; i < c.sub_files; ++i) write_file(workspace() / "zsub" / ("s" + std::to_string(i) + ".txt"), "plain\n");
    auto r = grep(Json{{"query", "needle"}});
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->summary, c.capped ? c.summary + stopped : std::string(c.summary));
    EXPECT_EQ(r->data["files_cap_reached"], c.capped);
  }
  // Hits found before the cap say so too: the root's files are read before the folder below.
  fs::remove_all(workspace());
  for (int i = 0; i < 40; ++i) write_file(workspace() / ("h" + std::to_string(i) + ".txt"), "needle\n");
  for (int i = 0; i < 200; ++i) write_file(workspace() / "zsub" / ("s" + std::to_string(i) + ".txt"), "plain\n");
  auto r = grep(Json{{"query", "needle"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "40 hit(s) across 200 files." + stopped);
}

TEST_F(FileGrepTest, MissingRootAndOtherLocations) {
  auto r = grep(Json{{"query", "x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "No matches in 0 files.");
  EXPECT_EQ(r->data["hits"], Json::array());
  write_file(profile_dir.path() / "Downloads" / "note.txt", "bad \xff bytes needle\n");
  auto d = data(Json{{"query", "needle"}, {"locationHint", "downloads"}});
  ASSERT_EQ(d["hits"].size(), 1u);
  EXPECT_EQ(d["hits"][0]["snippet"], "bad \ufffd bytes needle");
}

// A location folder is held to the file tools' path rule: a link into the private folder or out of the user's
// folders is refused, a link to another of the user's folders is searched. A file with other hard links,
// whose other names may lie anywhere, is not read.
TEST_F(FileGrepTest, LinkedLocationsAndHardLinks) {
  testing::TempDir outside;
  const auto profile = profile_dir.path();
  write_file(outside.path() / "secret.txt", "needle outside\n");
  write_file(state_dir() / "settings.toml", "needle = 1\n");
  write_file(profile / "Music" / "song.txt", "needle in music\n");
  fs::create_directories(profile / "Documents");
  fs::create_directory_symlink(state_dir(), workspace());
  fs::create_directory_symlink(outside.path(), profile / "Downloads");
  fs::create_directory_symlink(profile / "Music", profile / "Videos");
  fs::create_hard_link(outside.path() / "secret.txt", profile / "Music" / "linked.txt");
  struct Case {
    const char* hint;
    std::string want;  // the refusal, or the one file with a hit
  } cases[] = {
      {"ostrel", "that path is Ostrel's private config and can't be accessed"},
      {"downloads", "path is outside your user folders, which Ostrel won't touch: " + (profile / "Downloads").string()},
      {"videos", "song.txt"},
      {"music", "song.txt"},
  };
  for (const auto& c : cases) {
    auto r = grep(Json{{"query", "needle"}, {"locationHint", c.hint}});
    ASSERT_TRUE(r || r.error().message() == c.want) << c.hint << ": " << r.error().message();
    if (!r) continue;
    EXPECT_EQ(paths(r->data), std::vector<std::string>{c.want}) << c.hint;
    // The hard-linked file was counted and skipped.
    EXPECT_EQ(r->data["files_scanned"], 2) << c.hint;
  }
}

// Another process exchanges a folder of the workspace with a link to outside while the search runs: the walk
// enters folders only through their parent without following links, so it never reads outside.
TEST_F(FileGrepTest, AFolderSwappedForALinkIsNotEntered) {
  testing::TempDir outside;
  write_file(outside.path() / "secret.txt", "needle outside\n");
  write_file(workspace() / "race" / "mine.txt", "needle inside\n");
  fs::create_directory_symlink(outside.path(), workspace() / "race_alt");
  // Files read before the walk enters the folder it listed, so the swapper has time to act in between.
  for (int i = 0; i < 60; ++i) write_file(workspace() / ("pad" + std::to_string(i) + ".txt"), "plain\n");
  int inside_hits = 0;
  {
    testing::NameSwapper swapper(workspace() / "race", workspace() / "race_alt");
    for (int i = 0; i < 100; ++i) {
      for (const auto& hit : search(workspace(), "needle", std::nullopt).hits) {
        EXPECT_EQ(hit.snippet, "needle inside") << hit.path;
        ++inside_hits;
      }
    }
    EXPECT_GT(swapper.swaps(), 0u);
  }
  EXPECT_GT(inside_hits, 0);
}

// The names of the files opened in one folder since the watch began (the folder's own listing not counted).
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
  }
  ~OpenWatch() { ::close(fd_); }
  std::set<std::string> opened() {
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0 && (e->mask & IN_ISDIR) == 0) names_.insert(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names_;
  }

 private:
  int fd_;
  std::set<std::string> names_;
};

// A call that the dispatcher gave up on (its time limit, say) reads no further file, and answers as cancelled
// rather than with the hits of a part of the folder.
TEST_F(FileGrepTest, ACallGivenUpReadsNoFurtherFile) {
  for (int i = 0; i < 120; ++i) write_file(workspace() / ("f" + std::to_string(i) + ".txt"), "needle\n");
  OpenWatch watch(workspace());
  auto r = grep(Json{{"query", "needle"}}, /*given_up=*/true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tools::ToolError::cancelled());
  EXPECT_EQ(watch.opened(), std::set<std::string>{});

  // Cut off after a few files: the files read by then are all that is ever read.
  for (int cut_at : {1, 4, 30}) {
    OpenWatch during(workspace());
    std::atomic<int> asked{0};
    const auto found = search(workspace(), "needle", std::nullopt, [&] { return ++asked >= cut_at; });
    EXPECT_TRUE(found.stopped) << cut_at;
    // Each file read was taken after one "go on"; the folder's listing asked once too.
    EXPECT_LE(during.opened().size(), static_cast<std::size_t>(cut_at)) << cut_at;
    EXPECT_LE(found.files_scanned, static_cast<std::uint64_t>(cut_at)) << cut_at;
  }
  // A search that is never stopped says so.
  EXPECT_FALSE(search(workspace(), "needle", std::nullopt, [] { return false; }).stopped);
}

// Files are read several at once, and the answer is still that of reading them one after another: the hits
// in walk order, each file's together and in line order, and the count ending at the file that filled them.
TEST_F(FileGrepTest, ReadingSeveralFilesAtOnceKeepsTheWalksAnswer) {
  std::string body;
  for (int line = 0; line < 2000; ++line) body += line % 700 == 5 ? "a Needle here\n" : "filler text of a line\n";
  for (int i = 0; i < 40; ++i) write_file(workspace() / ("f" + std::to_string(i) + ".txt"), body);
  for (int i = 0; i < 10; ++i) write_file(workspace() / "sub" / ("g" + std::to_string(i) + ".txt"), body);
  const auto first = search(workspace(), "needle", std::nullopt);
  ASSERT_EQ(first.hits.size(), kHitsCap);
  // Three hits a file: 17 files give 51, of which the first 50 are kept.
  EXPECT_EQ(first.files_scanned, 17u);
  std::vector<std::string> order;
  for (std::size_t i = 0; i < first.hits.size(); ++i) {
    EXPECT_EQ(first.hits[i].line, std::vector<std::uint32_t>({6, 706, 1406})[i % 3]) << i;
    if (i % 3 == 0) order.push_back(first.hits[i].path);
  }
  // The root's files come before the subfolder's, and no file's hits are split up.
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 17u);
  for (const auto& p : order) EXPECT_EQ(fs::path(p).parent_path(), workspace());
  for (int run = 0; run < 20; ++run) {
    const auto again = search(workspace(), "needle", std::nullopt);
    EXPECT_EQ(again.hits, first.hits) << run;
    EXPECT_EQ(again.files_scanned, first.files_scanned) << run;
  }
}

// The bytes are searched as they are: ASCII letters in either case, wherever the needle stands in a line (at
// the start, the end, across the scan's blocks, at the file's last byte), and near misses do not match.
TEST_F(FileGrepTest, FindsTheNeedleWhereverItStands) {
  for (std::string needle : {"k", "qz", "kelvin", "a_long-needle with spaces, 40 bytes....."}) {
    std::string upper = needle;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string text;
    std::vector<std::uint32_t> want;
    std::uint32_t line = 0;
    for (std::size_t at = 0; at < 45; ++at) {
      // A near miss: the needle with its last byte changed.
      std::string miss = needle;
      miss.back() = miss.back() == '#' ? '%' : '#';
      text += std::string(at, 'x') + miss + std::string(at % 7, 'y') + "\n";
      ++line;
      text += std::string(at, 'x') + (at % 2 ? upper : needle) + std::string(at % 5, 'y') + "\n";
      want.push_back(++line);
    }
    fs::remove_all(workspace());
    write_file(workspace() / "lines.txt", text);
    std::vector<std::uint32_t> got;
    for (const auto& h : search(workspace(), needle, std::nullopt).hits) got.push_back(h.line);
    EXPECT_EQ(got, want) << needle;

    // The needle as the file's last bytes, for every remainder of the scan's block size; a file shorter than
    // the needle.
    for (std::size_t pad = 0; pad < 70; ++pad) {
      write_file(workspace() / "lines.txt", std::string(pad, 'x') + upper);
      EXPECT_EQ(search(workspace(), needle, std::nullopt).hits.size(), 1u) << needle << " " << pad;
      write_file(workspace() / "lines.txt", std::string(pad, 'x') + upper.substr(0, upper.size() - 1));
      EXPECT_EQ(search(workspace(), needle, std::nullopt).hits.size(), 0u) << needle << " " << pad;
    }
  }
}

// A needle holding U+FFFD finds the lines whose invalid bytes read as that character.
TEST_F(FileGrepTest, AReplacementCharacterInTheQueryMatchesInvalidBytes) {
  write_file(workspace() / "bad.txt", "clean line\nbroken \xff here\nreal \xef\xbf\xbd one\n");
  auto d = data(Json{{"query", "\ufffd"}});
  ASSERT_EQ(d["hits"].size(), 2u);
  EXPECT_EQ(d["hits"][0]["line"], 2);
  EXPECT_EQ(d["hits"][0]["snippet"], "broken \ufffd here");
  EXPECT_EQ(d["hits"][1]["line"], 3);
}

}  // namespace
}  // namespace ostrel::actuator::file_grep
