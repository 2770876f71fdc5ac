#include <gtest/gtest.h>

#include <filesystem>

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
  fs::path workspace() const { return profile_dir.path() / "Documents" / "Ostrel"; }

  tools::ToolResult grep(Json params) {
    tools::ToolSpec spec;
    spec.name = "file.grep";
    auto tool = std::make_shared<FileGrepTool>(std::move(spec));
    return kit::run_sync([](std::shared_ptr<FileGrepTool> t, Json p) -> kit::Task<tools::ToolResult> {
      tools::ToolContext ctx;
      co_return co_await t->call(p, ctx);
    }(tool, std::move(params)));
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

  fs::remove_all(workspace());
  for (int i = 0; i < 300; ++i) write_file(workspace() / ("f" + std::to_string(i) + ".txt"), "plain\n");
  EXPECT_EQ(data(Json{{"query", "needle"}})["files_scanned"], 200);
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

}  // namespace
}  // namespace ostrel::actuator::file_grep
