// Everything the program writes below the per-user state folder is its owner's alone, whatever the umask: the
// folders are 0700 and the files 0600, and a folder that an older version left open to others is closed by the
// next write into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "core/world_model/sqlite.hpp"
#include "tests/support/file_rights.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/convo_log.hpp"
#include "daemon/main.hpp"
#include "daemon/trace.hpp"
#include "daemon/tools/browser/browser.hpp"
#include "daemon/tools/browser/browser_image.hpp"
#include "daemon/tools/files/doc.hpp"
#include "daemon/tools/files/liteparse_install.hpp"
#include "daemon/tools/files/notes.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/tools/system/status_cache.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::rights_octal;
using testing::UsualUmask;

// One writer of the program: what it writes and the folder below the state folder that it writes into.
struct StateWriter {
  const char* name;
  fs::path folder;
  std::function<std::expected<fs::path, std::string>()> write;  // the file written
};

class StateFolder : public testing::SimTest {
 protected:
  StateFolder() { liteparse_install::reset_status_for_tests(); }
  ~StateFolder() override {
    database.reset();
    liteparse_install::reset_status_for_tests();
  }

  std::vector<StateWriter> writers() {
    namespace doc = actuator::doc;
    return {
        {"screenshot", "screens",
         []() -> std::expected<fs::path, std::string> {
           auto shot = actuator::screen_capture::capture_png("monitor");
           if (!shot) return std::unexpected(shot.error());
           return shot->path;
         }},
        {"saved web image", "media",
         []() -> std::expected<fs::path, std::string> {
           namespace browser = actuator::browser;
           auto saved = browser::store_image(browser::media_dir() / "web_1.png", "\x89PNG", false,
                                             browser::ImageRights::OwnerOnly);
           if (!saved) return std::unexpected(saved.error().text());
           return *saved;
         }},
        {"parser install record", "state",
         [this]() -> std::expected<fs::path, std::string> {
           auto written = liteparse_install::write_status(liteparse_install::Installed{lit(), "1"});
           if (!written) return std::unexpected(written.error());
           return state_dir() / "state" / "liteparse.json";
         }},
        {"parsed document", fs::path("cache") / "parsed",
         [this]() -> std::expected<fs::path, std::string> {
           testing::write_file(profile_dir.path() / "Documents" / "r.pdf", "%PDF");
           tools::ToolSpec spec;
           spec.name = "doc.parse";
           auto tool = std::make_shared<doc::DocParseTool>(std::move(spec), std::make_shared<doc::ProductionRunner>());
           auto parsed = kit::run_sync(
               [](std::shared_ptr<doc::DocParseTool> t, tools::Json p) -> kit::Task<tools::ToolResult> {
                 tools::ToolContext ctx;
                 co_return co_await t->call(p, ctx);
               }(tool, tools::Json{{"path", "~/Documents/r.pdf"}}));
           if (!parsed) return std::unexpected(parsed.error().text());
           if (!parsed->ok) return std::unexpected(parsed->error);
           return fs::path(parsed->data["cache_path"].get<std::string>());
         }},
        {"status cache", "cache",
         []() -> std::expected<fs::path, std::string> {
           namespace cache = actuator::status_cache;
           if (auto w = cache::write_bytes(cache::File::SysStatus, "{}"); !w) return std::unexpected(w.error().text);
           return *cache::path_of(cache::File::SysStatus);
         }},
        {"daemon log", "logs",
         [this]() -> std::expected<fs::path, std::string> {
           main::append_startup_log("INFO written");
           return state_dir() / "logs" / "startup_error.log";
         }},
        {"conversation log", "logs",
         [this]() -> std::expected<fs::path, std::string> {
           convo_log::append("conversation.log", "said\n");
           return state_dir() / "logs" / "conversation.log";
         }},
        {"trace", "",
         [this]() -> std::expected<fs::path, std::string> {
           const auto path = state_dir() / "trace.jsonl";
           if (auto r = trace::append_line(path, "{}"); !r) return std::unexpected(r.error().message());
           return path;
         }},
        {"notes", "",
         []() -> std::expected<fs::path, std::string> {
           namespace notes = actuator::notes;
           auto path = notes::notes_path();
           if (!path) return std::unexpected(path.error().text());
           if (auto w = notes::write_all(*path, {{"n1", "2026-01-01T00:00:00Z", "milk"}}); !w)
             return std::unexpected(w.error().text());
           return *path;
         }},
        {"database", "",
         [this]() -> std::expected<fs::path, std::string> {
           const auto path = state_dir() / "ostrel.db";
           auto pool = world_model::open_database_at(path);
           if (!pool) return std::unexpected(pool.error().chain());
           database = *pool;
           auto lease = database->acquire();
           if (!lease) return std::unexpected(std::string("no connection"));
           // Kept open, so that its journal files are there to look at as well.
           if (auto made = (*lease)->exec("CREATE TABLE IF NOT EXISTS probe(x); INSERT INTO probe VALUES (1);"); !made)
             return std::unexpected(made.error().chain());
           return path;
         }},
    };
  }

  // A stand-in parser that writes its text where it is told to, with the usual rights.
  fs::path lit() {
    const auto path = bin.path() / "lit";
    if (!fs::exists(path)) {
      testing::write_file(path, "#!/bin/sh\necho 'Page 1' > \"$6\"\n");
      fs::permissions(path, fs::perms::owner_all);
    }
    return path;
  }

  testing::TempDir bin;
  testing::ScopedEnv no_cache_dir{"OSTREL_CACHE_DIR", nullptr};
  testing::ScopedEnv no_state_dir{"OSTREL_STATE_DIR", nullptr};
  std::shared_ptr<world_model::sqlite::Pool> database;
};

TEST_F(StateFolder, EveryWriterMakesOnlyOwnerOnlyFoldersAndFiles) {
  UsualUmask mask;
  for (auto& w : writers()) {
    auto written = w.write();
    ASSERT_TRUE(written) << w.name << ": " << written.error();
    EXPECT_TRUE(fs::exists(*written)) << w.name << " wrote nothing at " << *written;
  }
  EXPECT_EQ(rights_octal(state_dir()), "700");
  for (const auto& entry : fs::recursive_directory_iterator(state_dir()))
    EXPECT_EQ(rights_octal(entry.path()), entry.is_directory() ? "700" : "600") << entry.path();
}

// Run from a Linux shell, which names the profile by HOME alone: every writer finds the one state folder there.
TEST_F(StateFolder, WithHomeAloneEveryWriterWritesBelowIt) {
  testing::ScopedEnv no_userprofile("USERPROFILE", nullptr);
  testing::ScopedEnv home("HOME", profile_dir.path().c_str());
  for (auto& w : writers()) {
    auto written = w.write();
    ASSERT_TRUE(written) << w.name << ": " << written.error();
    EXPECT_TRUE(fs::exists(*written)) << w.name << " wrote nothing at " << *written;
    EXPECT_EQ(written->parent_path(), w.folder.empty() ? state_dir() : state_dir() / w.folder) << w.name;
  }
}

// A file an older version made readable by others (0644) is closed by the next write to it, an append too.
TEST_F(StateFolder, AFileLeftOpenToOthersIsClosedByTheNextWriteToIt) {
  UsualUmask mask;
  for (auto& w : writers()) {
    auto first = w.write();
    ASSERT_TRUE(first) << w.name << ": " << first.error();
    fs::permissions(*first, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    auto written = w.write();
    ASSERT_TRUE(written) << w.name << ": " << written.error();
    EXPECT_EQ(rights_octal(*written), "600") << w.name;
  }
}

TEST_F(StateFolder, AFolderLeftOpenToOthersIsClosedByTheNextWriteIntoIt) {
  UsualUmask mask;
  for (auto& w : writers()) fs::create_directories(state_dir() / w.folder);
  fs::permissions(profile_dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  for (auto& w : writers()) {
    const auto folder = state_dir() / w.folder;
    ASSERT_EQ(rights_octal(folder), "755") << w.name;
    auto written = w.write();
    ASSERT_TRUE(written) << w.name << ": " << written.error();
    EXPECT_EQ(rights_octal(folder), "700") << w.name << " writes into " << folder;
    EXPECT_EQ(rights_octal(*written), "600") << w.name;
    // The next writer into the same folder finds it open again.
    fs::permissions(folder, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec, fs::perm_options::add);
  }
  // The user's profile folder is theirs to open: only our folders are closed.
  EXPECT_EQ(rights_octal(profile_dir.path()), "755");
}

// A folder the user names for the parser's install record is theirs: a team's shared folder (0775) or the home
// folder itself keeps its rights and its other files, start after start, and being open to others is said once
// as a warning. What the program makes there is owner-only: the record, and a named folder it had to make.
TEST_F(StateFolder, AFolderTheUserNamesKeepsItsRights) {
  UsualUmask mask;
  log::Capture console;
  platform::files::set_closing_report(main::report_closing);
  struct Unset {
    ~Unset() { platform::files::set_closing_report(nullptr); }
  } unset;
  testing::TempDir shared;
  const fs::path made = shared.path() / "made" / "state";
  struct Case {
    const char* name;
    fs::path folder;
    fs::perms rights;  // none: missing before the first start
    std::string kept;  // the rights after the starts
    bool warned;
  } cases[] = {
      {"shared folder", shared.path(), fs::perms(0775), "775", true},
      {"home folder", profile_dir.path(), fs::perms(0755), "755", true},
      {"a folder the program makes", made, fs::perms::none, "700", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rights != fs::perms::none) {
      fs::permissions(c.folder, c.rights);
      testing::write_file(c.folder / "team-notes.txt", "ours");
    }
    testing::ScopedEnv named("OSTREL_STATE_DIR", c.folder.c_str());
    for (int start = 0; start < 2; ++start) {
      liteparse_install::reset_status_for_tests();
      auto written = liteparse_install::write_status(liteparse_install::Installed{lit(), "1"});
      ASSERT_TRUE(written) << written.error();
    }
    EXPECT_EQ(rights_octal(c.folder), c.kept);
    EXPECT_EQ(rights_octal(c.folder / "liteparse.json"), "600");
    if (c.rights != fs::perms::none) {
      EXPECT_EQ(testing::read_file(c.folder / "team-notes.txt"), "ours");
    }
    const auto said = std::ranges::count(console.lines(), "WARN ostrel::files: " + c.folder.string() +
                                                              " is open to other users; its rights are left as they "
                                                              "are, and the files the program writes there are "
                                                              "readable by their owner only");
    EXPECT_EQ(said, c.warned ? 1 : 0);
  }
  EXPECT_EQ(rights_octal(made.parent_path()), "700");
  EXPECT_EQ(console.lines().size(), 2u) << ::testing::PrintToString(console.lines());
}

}  // namespace
}  // namespace ostrel
