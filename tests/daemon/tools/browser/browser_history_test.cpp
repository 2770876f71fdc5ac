#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <fstream>
#include <set>

#include "core/kit/async.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/browser/browser_history.hpp"

namespace ostrel::actuator::browser_history {
namespace {

namespace fs = std::filesystem;
using tools::Json;
using tools::ToolOutput;

const std::string kLocate =
    "Could not locate Chrome user-data directory (looked under %LOCALAPPDATA%\\Google\\Chrome\\User "
    "Data\\Default and Profile [0-9]+). Is Chrome installed? (browser.{} only supports Chrome today.)";
std::string locate(std::string_view tool) {
  std::string s = kLocate;
  s.replace(s.find("{}"), 2, tool);
  return s;
}

// The titles of the entries a call answered, in order.
std::vector<std::string> titles(const ToolOutput& out) {
  std::vector<std::string> t;
  if (out.data.is_object())
    for (const auto& e : out.data["entries"]) t.push_back(e["title"]);
  return t;
}

// LOCALAPPDATA pointed at a fresh tree; `local` may name a subfolder with awkward characters.
class ChromeProfile : public ::testing::Test {
 protected:
  explicit ChromeProfile(std::string sub = "Local") : local(dir.path() / sub), env("LOCALAPPDATA", local.c_str()) {
    fs::create_directories(user_data());
  }
  fs::path user_data() const { return local / "Google" / "Chrome" / "User Data"; }
  fs::path profile() const { return user_data() / "Default"; }
  fs::path cache() const { return local / "Ostrel" / "Cache"; }

  testing::TempDir dir;
  fs::path local;
  testing::ScopedEnv env;
};

// ---- profile discovery ----

struct ProfileCase {
  const char* label;
  std::vector<std::string> folders;
  std::vector<std::string> files;
  std::optional<std::string> expected;
};

class ProfileDiscovery : public ChromeProfile, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileDiscovery, PicksDefaultThenTheFirstNumberedFolderInPathOrder) {
  const auto& c = GetParam();
  for (const auto& f : c.folders) fs::create_directories(user_data() / f);
  for (const auto& f : c.files) testing::write_file(user_data() / f, "x");
  const auto found = find_profile();
  if (c.expected) {
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, user_data() / *c.expected);
  } else {
    EXPECT_FALSE(found) << *found;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileDiscovery,
    ::testing::Values(ProfileCase{"default_wins", {"Profile 1", "Default"}, {}, "Default"},
                      ProfileCase{"lowest_path", {"Profile 2", "Profile 10", "Profile 1"}, {}, "Profile 1"},
                      ProfileCase{"text_order", {"Profile 2", "Profile 10"}, {}, "Profile 10"},
                      ProfileCase{"not_profiles",
                                  {"Profile", "Profile 2a", "Profile \xd9\xa3", "Profile  1", "Profile -1", "System"},
                                  {"Profile 3"},
                                  std::nullopt},
                      ProfileCase{"default_file_is_skipped", {"Profile 7"}, {"Default"}, "Profile 7"},
                      ProfileCase{"empty", {}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ChromeProfile, LinkedDefaultIsFollowedButLinkedNumberedFoldersDoNotCount) {
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", user_data() / "Profile 1");
  EXPECT_FALSE(find_profile());
  fs::create_directory(user_data() / "Profile 5");
  EXPECT_EQ(find_profile(), user_data() / "Profile 5");
  fs::create_directory_symlink(dir.path() / "elsewhere", user_data() / "Default");
  EXPECT_EQ(find_profile(), user_data() / "Default");
}

TEST(ChromeProfileEnv, NoLocalAppDataMeansNoProfile) {
  testing::ScopedEnv unset("LOCALAPPDATA", nullptr);
  EXPECT_FALSE(find_profile());
  EXPECT_EQ(read_bookmarks(Json::object()).error, locate("bookmarks"));
  EXPECT_EQ(read_history(Json::object()).error, locate("history"));
}

// ---- bookmarks ----

Json url_node(std::string name, std::string url) { return Json{{"type", "url"}, {"name", name}, {"url", url}}; }
Json folder_node(std::string name, Json children) {
  return Json{{"type", "folder"}, {"name", name}, {"children", std::move(children)}};
}

class Bookmarks : public ChromeProfile {
 protected:
  Bookmarks() { fs::create_directories(profile()); }
  void write(const Json& doc) { testing::write_file(profile() / "Bookmarks", doc.dump()); }
  void write_roots(Json roots) { write(Json{{"version", 1}, {"roots", std::move(roots)}}); }
  ToolOutput call(Json params = Json::object()) {
    BookmarksTool tool(tools::ToolSpec{"browser.bookmarks", "", Json::object(), false});
    tools::ToolContext ctx;
    auto r = kit::run_sync(tool.call(params, ctx));
    EXPECT_TRUE(r);
    return r ? *r : ToolOutput{};
  }
};

TEST_F(Bookmarks, WalksRootsInNameOrderWithFolderPaths) {
  write_roots({{"synced", folder_node("Mobile bookmarks", {url_node("phone", "https://m.example/")})},
               {"other", folder_node("Other bookmarks", {url_node("docs", "https://docs.example/")})},
               {"bookmark_bar",
                folder_node("Bookmarks bar",
                            {url_node("top", "https://top.example/"),
                             Json{{"type", "separator"}},
                             Json{{"type", "url"}, {"url", "https://nameless.example/"}},
                             folder_node("Work", {url_node("repo", "https://github.com/x/y")}),
                             Json{{"children", Json::array({url_node("loose", "https://loose.example/")})}}})}});
  const auto out = call();
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.summary, "Found 6 matching bookmarks.");
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.data["count"], 6);
  EXPECT_EQ(out.data["total_scanned"], 6);
  EXPECT_EQ(out.data["query"], "");
  const Json want = Json::array({
      {{"title", "top"}, {"url", "https://top.example/"}, {"folder", "bookmark_bar/Bookmarks bar"}},
      {{"title", ""}, {"url", "https://nameless.example/"}, {"folder", "bookmark_bar/Bookmarks bar"}},
      {{"title", "repo"}, {"url", "https://github.com/x/y"}, {"folder", "bookmark_bar/Bookmarks bar/Work"}},
      {{"title", "loose"}, {"url", "https://loose.example/"}, {"folder", "bookmark_bar/Bookmarks bar"}},
      {{"title", "docs"}, {"url", "https://docs.example/"}, {"folder", "other/Other bookmarks"}},
      {{"title", "phone"}, {"url", "https://m.example/"}, {"folder", "synced/Mobile bookmarks"}},
  });
  EXPECT_EQ(out.data["entries"], want);
}

TEST_F(Bookmarks, WalkStopsThirtyTwoLevelsDown) {
  auto chain = [](int levels, std::string title) {
    // A root (level 0) with folders down to the bookmark `levels` below it.
    Json node = url_node(title, "https://deep.example/" + title);
    for (int i = levels - 1; i > 0; --i) node = folder_node("f", Json::array({node}));
    return folder_node("root", Json::array({node}));
  };
  write_roots({{"a", chain(30, "thirty")}, {"b", chain(31, "thirtyone")}, {"c", chain(32, "thirtytwo")},
               {"d", chain(40, "forty")}});
  EXPECT_EQ(titles(call()), (std::vector<std::string>{"thirty", "thirtyone"}));
}

TEST_F(Bookmarks, FilterMatchesTitleOrUrlWithoutCase) {
  write_roots({{"bookmark_bar", folder_node("Bar", {url_node("Code host", "https://GitHub.com/a"),
                                                    url_node("GITHUB notes", "https://notes.example/"),
                                                    url_node("news", "https://news.example/")})}});
  auto out = call({{"query", "GitHub"}});
  EXPECT_EQ(titles(out), (std::vector<std::string>{"Code host", "GITHUB notes"}));
  EXPECT_EQ(out.data["query"], "GitHub");
  EXPECT_EQ(out.data["total_scanned"], 3);
  out = call({{"query", "news"}});
  EXPECT_EQ(out.summary, "Found 1 matching bookmark.");
  out = call({{"query", "nowhere"}});
  EXPECT_EQ(out.summary, "Found 0 matching bookmarks.");
  for (const Json& q : {Json(""), Json(7), Json(nullptr)}) {
    out = call({{"query", q}});
    EXPECT_EQ(titles(out).size(), 3u) << q;
    EXPECT_EQ(out.data["query"], "");
  }
}

TEST_F(Bookmarks, LimitRules) {
  Json many = Json::array();
  for (int i = 0; i < 1200; ++i) many.push_back(url_node("b" + std::to_string(i), "https://e.example/"));
  write_roots({{"other", folder_node("Other", many)}});
  const std::vector<std::pair<Json, std::size_t>> cases = {
      {0, 1}, {1, 1}, {7, 7}, {1000, 1000}, {5000, 1000}, {-3, 50}, {2.5, 50}, {"10", 50}, {nullptr, 50}};
  for (const auto& [limit, n] : cases) {
    const auto out = call({{"limit", limit}});
    EXPECT_EQ(out.data["count"], n) << limit;
    EXPECT_EQ(out.data["total_scanned"], 1200) << limit;
  }
  EXPECT_EQ(call().data["count"], 50);
}

TEST_F(Bookmarks, FailuresAreUnsuccessfulOutputs) {
  auto expect_failure = [&](std::string_view starts) {
    const auto out = call();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.summary, "");
    EXPECT_TRUE(out.data.is_null());
    EXPECT_TRUE(out.error.starts_with(starts)) << out.error;
  };
  expect_failure(locate("bookmarks"));  // no file
  fs::create_directory(profile() / "Bookmarks");
  expect_failure(locate("bookmarks"));  // a folder, not a file
  fs::remove(profile() / "Bookmarks");
  testing::write_file(profile() / "Bookmarks", "{\"roots\": ");
  expect_failure("Chrome bookmarks file is not valid JSON: ");
  testing::write_file(profile() / "Bookmarks", "[1, 2]");
  EXPECT_EQ(call().summary, "Found 0 matching bookmarks.");
}

// ---- history ----

constexpr std::int64_t k2012 = 13'000'000'000'000'000;  // 1,355,526,400 s after 1970

struct Visit {
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::int64_t> last_visit;
};

void build_history(const fs::path& file, const std::vector<Visit>& visits) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE urls(id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, "
                         "visit_count INTEGER DEFAULT 0, last_visit_time INTEGER NOT NULL DEFAULT 0);"
                         "CREATE TABLE meta(key LONGVARCHAR, value LONGVARCHAR); BEGIN;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO urls(url, title, last_visit_time) VALUES (?, ?, ?)", -1, &s, nullptr),
            SQLITE_OK);
  for (const auto& v : visits) {
    if (v.url) sqlite3_bind_text(s, 1, v.url->c_str(), -1, SQLITE_TRANSIENT);
    else sqlite3_bind_null(s, 1);
    if (v.title) sqlite3_bind_text(s, 2, v.title->c_str(), -1, SQLITE_TRANSIENT);
    else sqlite3_bind_null(s, 2);
    if (v.last_visit) sqlite3_bind_int64(s, 3, *v.last_visit);
    else sqlite3_bind_text(s, 3, "soon", -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

class History : public ChromeProfile {
 protected:
  explicit History(std::string sub = "Local") : ChromeProfile(std::move(sub)) {}
  ToolOutput call(Json params = Json::object()) {
    HistoryTool tool(tools::ToolSpec{"browser.history", "", Json::object(), false});
    tools::ToolContext ctx;
    auto r = kit::run_sync(tool.call(params, ctx));
    EXPECT_TRUE(r);
    // Whatever the outcome, the copy is gone.
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(cache()) || fs::is_empty(cache(), ec)) << "a temporary copy was left behind";
    return r ? *r : ToolOutput{};
  }
  fs::path history() const { return profile() / "History"; }
};

TEST_F(History, NewestFirstWithTimestampsAndEmptyTexts) {
  build_history(history(), {{"https://a.example/", "Alpha", k2012},
                            {"https://b.example/", std::nullopt, k2012 + 5'000'000},
                            {"https://c.example/", "Zero", 0},
                            {std::nullopt, "Unreadable", std::nullopt},
                            {"https://d.example/", "Negative", -5}});
  const auto out = call();
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.summary, "Found 5 matching entries.");
  EXPECT_EQ(out.data["total_scanned"], 5);
  EXPECT_EQ(out.data["count"], 5);
  EXPECT_EQ(out.data["query"], "");
  // SQLite orders text above integers, so the row whose time is not a number comes first.
  const Json want = Json::array({{{"url", ""}, {"title", "Unreadable"}, {"ts", 0}},
                                 {{"url", "https://b.example/"}, {"title", ""}, {"ts", 1'355'526'405}},
                                 {{"url", "https://a.example/"}, {"title", "Alpha"}, {"ts", 1'355'526'400}},
                                 {{"url", "https://c.example/"}, {"title", "Zero"}, {"ts", 0}},
                                 {{"url", "https://d.example/"}, {"title", "Negative"}, {"ts", 0}}});
  EXPECT_EQ(out.data["entries"], want);
}

TEST_F(History, QueriesAreBoundAndLowerCased) {
  build_history(history(), {{"https://news.example/", "Morning NEWS", k2012 + 3},
                            {"https://paper.example/news", "Paper", k2012 + 2},
                            {"https://other.example/", "With  blanks", k2012 + 1},
                            {"https://x.example/a_b", "o'brien", k2012}});
  struct Case {
    Json query;
    std::vector<std::string> titles;
  };
  const std::vector<Case> cases = {
      {"News", {"Morning NEWS", "Paper"}},
      {"%", {"Morning NEWS", "Paper", "With  blanks", "o'brien"}},
      {"  ", {"With  blanks"}},
      {"O'Brien", {"o'brien"}},
      {"' OR 1=1 --", {}},
      {"\") OR 1=1 --", {}},
      {"", {"Morning NEWS", "Paper", "With  blanks", "o'brien"}},
  };
  for (const auto& c : cases) {
    const auto out = call({{"query", c.query}});
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(titles(out), c.titles) << c.query;
    EXPECT_EQ(out.data["query"], c.query) << c.query;
    EXPECT_EQ(out.data["total_scanned"], 4);
  }
  EXPECT_EQ(call({{"query", "brien"}}).summary, "Found 1 matching entry.");
  EXPECT_EQ(call({{"query", "absent"}}).summary, "Found 0 matching entries.");
}

TEST_F(History, LimitRules) {
  std::vector<Visit> visits;
  for (int i = 0; i < 600; ++i) visits.push_back({"https://e.example/" + std::to_string(i), "t", k2012 + i});
  build_history(history(), visits);
  const std::vector<std::pair<Json, std::size_t>> cases = {
      {0, 1}, {3, 3}, {500, 500}, {800, 500}, {"10", 50}, {-1, 50}, {1.5, 50}};
  for (const auto& [limit, n] : cases) EXPECT_EQ(call({{"limit", limit}}).data["count"], n) << limit;
}

TEST_F(History, FailuresAreUnsuccessfulOutputsAndLeaveNoCopy) {
  fs::create_directories(profile());
  auto out = call();
  EXPECT_EQ(out.error, locate("history"));
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.data.is_null());

  fs::create_directory(history());
  EXPECT_EQ(call().error, locate("history"));
  fs::remove(history());

  testing::write_file(history(), "not a database, only some text that is long enough to be read");
  out = call();
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.error.starts_with("Reading Chrome history failed: ")) << out.error;
  EXPECT_EQ(out.summary, "");

  // A database without the table.
  fs::remove(history());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(history().c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE other(x);", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(call().error, "Reading Chrome history failed: no such table: urls");
}

TEST_F(History, FileOverTheCapIsNotCopied) {
  fs::create_directories(profile());
  { std::ofstream(history()).put('x'); }
  fs::resize_file(history(), kHistoryCap + 1);  // sparse: takes no space
  const auto out = call();
  EXPECT_EQ(out.error, "Could not snapshot Chrome history file: Chrome history file is 209715201 bytes (>200MB cap)");
}

TEST_F(History, CacheFolderThatCannotBeMadeFailsTheSnapshot) {
  build_history(history(), {{"https://a.example/", "A", k2012}});
  testing::write_file(local / "Ostrel", "a file where the folder belongs");
  const auto out = call();
  EXPECT_TRUE(out.error.starts_with("Could not snapshot Chrome history file: ")) << out.error;
}

class HistoryAwkwardPath : public History {
 protected:
  HistoryAwkwardPath() : History("we?ird#fo%20lder%") {}
};

TEST_F(HistoryAwkwardPath, OpensTheCopyUnderQuestionHashAndPercent) {
  build_history(history(), {{"https://a.example/", "A", k2012}});
  const auto out = call();
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(titles(out), std::vector<std::string>{"A"});
}

TEST(HistoryNames, TemporaryNamesAndUris) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto name = temp_copy_name();
    ASSERT_EQ(name.size(), std::string("ostrel-chrome-history").size() + 6 + 3) << name;
    EXPECT_TRUE(name.starts_with("ostrel-chrome-history") && name.ends_with(".db")) << name;
    for (char c : name.substr(21, 6)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    seen.insert(name);
  }
  EXPECT_GT(seen.size(), 190u);
  EXPECT_EQ(readonly_uri("/tmp/a b/we?ird#x%y/H.db"),
            "file:/tmp/a%20b/we%3Fird%23x%25y/H.db?mode=ro&immutable=1");
}

}  // namespace
}  // namespace ostrel::actuator::browser_history
