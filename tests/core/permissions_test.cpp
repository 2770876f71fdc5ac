#include "core/permissions.hpp"

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::permissions {
namespace {

namespace fs = std::filesystem;
using enum PermissionDecision;

class PermissionsTest : public testing::SimTest {
 protected:
  PermissionsTest() {
    log::set_filter("ostrel::permissions=debug");
    table().replace({});
  }

  fs::path file() const { return state_dir() / "permissions.toml"; }
  void write(const std::string& text) const {
    fs::create_directories(state_dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Loads with a table that already holds an entry, so that every path is seen to replace it.
  void load_over_stale() {
    table().replace({{"stale.tool", Deny}});
    logs.clear();
    load(profile_dir.path());
  }
  std::string loaded(std::size_t n) const {
    return "DEBUG ostrel::permissions: loaded " + std::to_string(n) + " entries from " + file().string();
  }

  log::Capture logs;
};

TEST_F(PermissionsTest, MissingFileLeavesAnEmptyTableSilently) {
  load_over_stale();
  EXPECT_EQ(table().size(), 0u);
  EXPECT_EQ(decision_for("stale.tool"), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(PermissionsTest, DecisionsAreReadInEveryAcceptedForm) {
  write(R"(schema_version = 2
comment = "top-level keys other than the two are ignored"
[permissions]
"system.lock" = "deny"
"app.close" = { deny = {} }
"files.write" = "ask"
"browser.open" = { ask = [] }
"media.play" = "allow"
"no.such.tool" = "deny"
"system_lock" = "allow"
)");
  load_over_stale();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{loaded(7)});
  struct Case {
    std::string tool;
    std::optional<PermissionDecision> want;
  };
  const std::vector<Case> cases = {
      {"system.lock", Deny}, {"app.close", Deny},     {"files.write", Ask}, {"browser.open", Ask},
      {"media.play", Allow}, {"no.such.tool", Deny},  {"system_lock", Allow},
      {"stale.tool", {}},    {"System.Lock", {}},     {"system.lock ", {}}, {"app", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decision_for(c.tool), c.want) << c.tool;
}

TEST_F(PermissionsTest, EmptyFileLoadsNoEntries) {
  write("");
  load_over_stale();
  EXPECT_EQ(table().size(), 0u);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{loaded(0)});
}

// A bad entry costs only itself: each is named in its own warning and the denials around it still hold.
TEST_F(PermissionsTest, InvalidEntriesAreSkippedOneByOne) {
  write(R"([permissions]
"a.first" = "deny"
"b.case" = "Deny"
"c.word" = "block"
system.lock = "deny"
"d.empty" = {}
"e.two" = { deny = {}, allow = {} }
"f.value" = { deny = "yes" }
"g.number" = 1
"h.list" = ["deny"]
"z.last" = "deny"
)");
  load_over_stale();
  const std::string head = "WARN ostrel::permissions: permissions " + file().string() + " entry ";
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                head + "\"b.case\" skipped (unknown variant `Deny`, expected one of `allow`, `ask`, `deny` at line 3, "
                       "column 12)",
                head + "\"c.word\" skipped (unknown variant `block`, expected one of `allow`, `ask`, `deny` at line 4, "
                       "column 12)",
                head + "\"system\" skipped (unknown variant `lock`, expected one of `allow`, `ask`, `deny` at line 5, "
                       "column 1)",
                head + "\"d.empty\" skipped (wanted exactly 1 element, found 0 elements at line 6, column 13)",
                head + "\"e.two\" skipped (wanted exactly 1 element, more than 1 element at line 7, column 11)",
                head + "\"f.value\" skipped (invalid type: string \"yes\", expected an empty table or array at line 8, "
                       "column 13)",
                head + "\"g.number\" skipped (wanted string or table at line 9, column 14)",
                head + "\"h.list\" skipped (wanted string or table at line 10, column 12)",
                loaded(2),
            }));
  EXPECT_EQ(table().size(), 2u);
  EXPECT_EQ(decision_for("a.first"), Deny);
  EXPECT_EQ(decision_for("z.last"), Deny);
  EXPECT_EQ(decision_for("b.case"), std::nullopt);
  EXPECT_EQ(decision_for("system.lock"), std::nullopt);
}

TEST_F(PermissionsTest, BadSchemaVersionIsIgnoredAndTheEntriesKept) {
  struct Case {
    std::string version, reason;
  };
  const std::vector<Case> cases = {
      {"\"1\"", "invalid type: string \"1\", expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    write("schema_version = " + c.version + "\n[permissions]\n\"system.lock\" = \"deny\"\n");
    load_over_stale();
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARN ostrel::permissions: permissions " + file().string() +
                                                          " schema_version ignored (" + c.reason +
                                                          " for key `schema_version` at line 1, column 18)",
                                                      loaded(1)}));
    EXPECT_EQ(decision_for("system.lock"), Deny);
  }
}

// Nothing to keep: the file gives an empty table and one warning.
TEST_F(PermissionsTest, UnusableFilesGiveAnEmptyTable) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string line;  // with {} for the path
  };
  const std::vector<Case> cases = {
      {"not TOML", [&] { write("[permissions\n\"system.lock\" = \"deny\"\n"); },
       "permissions {} invalid (Error while parsing table header: expected ']', saw '\\n' at line 1, column 13); "
       "using defaults"},
      {"permissions not a table", [&] { write("permissions = \"deny\"\n"); },
       "permissions {} invalid (invalid type: string \"deny\", expected a map for key `permissions` at line 1, "
       "column 15); using defaults"},
      {"not UTF-8", [&] { write("[permissions]\n\"system.lock\" = \"d\xE9ny\"\n"); },
       "could not read {} (file is not valid UTF-8 text (first bad byte at line 2, byte 19 of the line)); using defaults"},
      {"a folder in place of the file", [&] { fs::create_directories(file()); },
       "could not read {} (Is a directory); using defaults"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_dir());
    c.make();
    load_over_stale();
    EXPECT_EQ(table().size(), 0u);
    auto line = c.line;
    line.replace(line.find("{}"), 2, file().string());
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN ostrel::permissions: " + line});
  }
}

TEST_F(PermissionsTest, WithoutAProfileTheWorkingFolderIsUsed) {
  EXPECT_EQ(file_path(std::nullopt), fs::path(".ostrel") / "permissions.toml");
  EXPECT_EQ(file_path(profile_dir.path()), file());

  testing::TempDir cwd;
  fs::create_directories(cwd.path() / ".ostrel");
  std::ofstream(cwd.path() / ".ostrel" / "permissions.toml") << "[permissions]\n\"app.close\" = \"deny\"\n";
  auto old = fs::current_path();
  fs::current_path(cwd.path());
  load(std::nullopt);
  fs::current_path(old);
  EXPECT_EQ(decision_for("app.close"), Deny);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"DEBUG ostrel::permissions: loaded 1 entries from " +
                                                   (fs::path(".ostrel") / "permissions.toml").string()});
}

TEST_F(PermissionsTest, LookupsDuringAReplaceSeeOneWholeTable) {
  DecisionMap a{{"x.one", Deny}, {"x.two", Deny}};
  DecisionMap b{{"x.one", Allow}, {"x.two", Allow}};
  table().replace(a);
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::jthread reader([&] {
    while (!stop) {
      // Both entries come from the same map as long as the replacement swaps whole maps.
      auto one = decision_for("x.one");
      auto two = decision_for("x.two");
      if (!one || !two) ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) table().replace(i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(PermissionDecisionText, WordsRoundTripAndOtherCasesAreNotDecisions) {
  for (auto d : {Allow, Ask, Deny}) EXPECT_EQ(decision_from_text(to_text(d)), d);
  for (auto w : {"Deny", "DENY", "", " deny", "block"}) EXPECT_EQ(decision_from_text(w), std::nullopt) << w;
}

}  // namespace
}  // namespace ostrel::permissions
