#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/permissions.hpp"
#include "core/tools/registry.hpp"
#include "platform/files.hpp"
#include "tests/support/files.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/files/files.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "daemon/tools/files/file_grep.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::actuator::files {
namespace {

using platform::BoxAnswer;
using testing::read_file;
using testing::write_file;
using tools::Json;
using tools::ToolError;
using tools::Verification;

std::string json_text(const Json& j) { return j.dump(); }

// A profile with its keyword folders, a public folder and a folder outside both.
class FilesTest : public testing::SimTest {
 protected:
  FilesTest() {
    registry = tools::ToolRegistry::make();
    register_tools(*registry);
    public_env = std::make_unique<testing::ScopedEnv>("PUBLIC", public_dir.path().c_str());
  }

  fs::path profile() const { return profile_dir.path(); }
  fs::path workspace() const { return profile() / "Documents" / "Ostrel"; }

  tools::ToolResult call(const std::string& name, const Json& params) {
    auto tool = tools::get(*registry, name);
    EXPECT_TRUE(tool) << name;
    tools::ToolContext ctx;
    return kit::run_sync([](std::shared_ptr<tools::Tool> t, Json p, tools::ToolContext c) -> kit::Task<tools::ToolResult> {
      co_return co_await t->call(p, c);
    }(tool, params, ctx));
  }
  Verification verify(const std::string& name, const Json& params, const tools::ToolOutput& out) {
    auto tool = tools::get(*registry, name);
    tools::ToolContext ctx;
    return kit::run_sync([](std::shared_ptr<tools::Tool> t, Json p, tools::ToolContext c,
                            tools::ToolOutput o) -> kit::Task<Verification> { co_return co_await t->verify(p, c, o); }(
        tool, params, ctx, out));
  }
  // The tool error's text, or the not-ok output's error, or "" for success.
  std::string refusal(const tools::ToolResult& r) {
    if (!r) return r.error().message();
    return r->ok ? "" : r->error;
  }

  std::shared_ptr<tools::ToolRegistry> registry;
  testing::TempDir public_dir;
  testing::TempDir outside;
  std::unique_ptr<testing::ScopedEnv> public_env;
};

TEST_F(FilesTest, LocationKeywordsAndNames) {
  EXPECT_EQ(*location_root(std::nullopt), workspace());
  EXPECT_EQ(*location_root(""), workspace());
  EXPECT_EQ(*location_root("Desktop "), profile() / "Desktop");
  EXPECT_EQ(*location_root("music"), profile() / "Music");
  EXPECT_EQ(location_root(" Desktop\\Sub").error(), ToolError::bad_params("unknown location: desktop\\sub"));

  struct Case {
    std::optional<std::string> name;
    std::string want;  // a path below the workspace, or the refusal
  } cases[] = {
      {"  notes.txt ", "notes.txt"},
      {"./a.txt", "a.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {std::nullopt, "name is required"},
      {"   ", "name is required"},
      {std::string("a\0b", 3), "name contains NUL"},
      {"..\\x.txt", "path traversal not allowed in name: ..\\x.txt"},
      {" a/../../x ", "path traversal not allowed in name: a/../../x"},
      {"C:\\Windows\\x", "path traversal not allowed in name: C:\\Windows\\x"},
      {"\\x", "path traversal not allowed in name: \\x"},
      {"/etc/passwd", "path traversal not allowed in name: /etc/passwd"},
  };
  for (const auto& c : cases) {
    auto r = admit_name(c.name, std::nullopt);
    if (r) {
      EXPECT_EQ(r->given, workspace() / c.want) << c.want;
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }

  testing::ScopedProfileEnv no_profile(nullptr);
  EXPECT_EQ(location_root("documents").error(), ToolError::internal("USERPROFILE not set"));
  EXPECT_EQ(admit_name("a.txt", "documents").error(), ToolError::internal("USERPROFILE not set"));
  write_file(public_dir.path() / "p.txt", "x");
  EXPECT_TRUE(admit_path((public_dir.path() / "p.txt").string()));
}

TEST_F(FilesTest, GuardRefusesEveryEscape) {
  const auto outside_text = [](const std::string& p) {
    return "path is outside your user folders, which Ostrel won't touch: " + p;
  };
  const std::string priv = "that path is Ostrel's private config and can't be accessed";
  write_file(outside.path() / "secret.txt", "outside");
  write_file(state_dir() / "settings.toml", "key = 1");
  fs::create_directories(profile() / "Documents");
  fs::create_directory_symlink(outside.path(), profile() / "Documents" / "out");
  fs::create_directory_symlink(state_dir(), profile() / "Documents" / "state");
  fs::create_directories(workspace());
  fs::create_directory_symlink(outside.path(), workspace() / "away");
  fs::create_symlink(outside.path() / "nowhere.txt", workspace() / "dangling.txt");
  const fs::path sibling = profile().string() + "2";
  fs::create_directories(sibling);
  write_file(sibling / "x.txt", "sibling");

  // Full paths.
  const std::string p = profile().string();
  struct Case {
    std::string path, want;
  } cases[] = {
      {p + "/Documents/out/secret.txt", outside_text(p + "/Documents/out/secret.txt")},
      {p + "/Documents/state/settings.toml", priv},
      {p + "/.ostrel/settings.toml", priv},
      {p + "\\.ostrel\\settings.toml", priv},
      {p + "/Documents/missing/../../../" + outside.path().filename().string() + "/secret.txt",
       outside_text(p + "/Documents/missing/../../../" + outside.path().filename().string() + "/secret.txt")},
      {p + "/missing/../.ostrel/settings.toml", priv},
      {sibling.string() + "/x.txt", outside_text(sibling.string() + "/x.txt")},
      {"/nonexistent-drive/x.txt", outside_text("/nonexistent-drive/x.txt")},
      {"relative-nowhere/x.txt", outside_text("relative-nowhere/x.txt")},
      {p + "/Documents/Ostrel/dangling.txt", outside_text(p + "/Documents/Ostrel/dangling.txt")},
      {p + "/Documents/new.txt", ""},
      {p + "/Documents/a/../new.txt", ""},
  };
  for (const auto& c : cases) {
    auto r = admit_path(c.path);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.path;
    if (r) {
      EXPECT_EQ(r->given.string(), c.path);
    }
  }

  // Names through links inside a keyword folder, and every tool on the escapes.
  EXPECT_EQ(admit_name("away/secret.txt", std::nullopt).error().message(),
            outside_text((workspace() / "away" / "secret.txt").string()));
  EXPECT_EQ(admit_name("state/settings.toml", "documents").error().message(), priv);
  const Json attempts[] = {
      {{"name", "away/secret.txt"}},
      {{"name", "state/settings.toml"}, {"locationHint", "documents"}},
      {{"path", p + "/Documents/out/secret.txt"}},
      {{"path", sibling.string() + "/x.txt"}},
      {{"name", "dangling.txt"}},
  };
  for (const auto& a : attempts) {
    for (const char* tool : {"file.read", "file.open", "file.delete", "file.write", "file.append", "file.create",
                             "file.mkdir"}) {
      Json args = a;
      args["content"] = "pwned";
      args["newName"] = "renamed.txt";
      auto r = call(tool, args);
      if (std::string(tool) == "file.write" || std::string(tool) == "file.append" || std::string(tool) == "file.create" ||
          std::string(tool) == "file.mkdir") {
        if (a.contains("path")) continue;  // these take names only
      }
      EXPECT_FALSE(r) << tool << " " << a.dump();
    }
    Json rename = a;
    rename["newName"] = "renamed.txt";
    EXPECT_FALSE(call("file.rename", rename)) << a.dump();
    Json move = a;
    move["targetLocationHint"] = "downloads";
    EXPECT_FALSE(call("file.move", move)) << a.dump();
  }
  // Moving into the escapes, and destructive calls on the profile itself.
  write_file(workspace() / "mine.txt", "mine");
  EXPECT_EQ(refusal(call("file.move", {{"name", "mine.txt"}, {"targetPath", outside.path().string()}})),
            outside_text(outside.path().string()));
  EXPECT_EQ(refusal(call("file.move", {{"name", "mine.txt"}, {"targetPath", (state_dir() / "x").string()}})), priv);
  EXPECT_EQ(refusal(call("file.move", {{"name", "mine.txt"}, {"targetPath", p + "/Documents/out"}})),
            outside_text(p + "/Documents/out"));
  EXPECT_EQ(refusal(call("file.delete", {{"path", p}})), priv);
  EXPECT_EQ(refusal(call("file.delete", {{"path", p + "/"}})), priv);
  EXPECT_EQ(refusal(call("file.rename", {{"path", p}, {"newName", "gone"}})), priv);
  EXPECT_EQ(refusal(call("file.move", {{"path", p}, {"targetLocationHint", "downloads"}})), priv);
  EXPECT_EQ(refusal(call("file.delete", {{"path", p + "/Documents/.."}})), priv);

  // Nothing outside the profile changed, and nothing was recycled.
  EXPECT_EQ(read_file(outside.path() / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside.path() / "nowhere.txt"));
  EXPECT_FALSE(fs::exists(outside.path() / "renamed.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(state_dir() / "settings.toml"), "key = 1");
  EXPECT_EQ(read_file(sibling / "x.txt"), "sibling");
  EXPECT_TRUE(desktop->shell->requests().empty());
  EXPECT_TRUE(fs::exists(profile() / "Documents" / "out"));
  fs::remove_all(sibling);
}

TEST_F(FilesTest, DeletingALinkRecyclesTheLinkNotItsTarget) {
  write_file(profile() / "Music" / "song.mp3", "la");
  fs::create_directories(workspace());
  fs::create_symlink(profile() / "Music" / "song.mp3", workspace() / "song-link.mp3");
  auto r = call("file.delete", {{"name", "song-link.mp3"}});
  ASSERT_TRUE(r && r->ok) << refusal(r);
  EXPECT_EQ(read_file(profile() / "Music" / "song.mp3"), "la");
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace() / "song-link.mp3")));
  auto reqs = desktop->shell->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].item.filename(), "song-link.mp3");
}

TEST_F(FilesTest, SearchRootsAndWalk) {
  auto desk = search_roots(" Desktop ");
  ASSERT_TRUE(desk);
  EXPECT_EQ(*desk, (std::vector<fs::path>{profile() / "Desktop", public_dir.path() / "Desktop"}));
  EXPECT_EQ(*search_roots(outside.path().string() + " "), std::vector<fs::path>{outside.path()});
  EXPECT_EQ(search_roots("C:notes").error().message(), "unknown location: c:notes");
  {
    testing::ScopedEnv no_public("PUBLIC", nullptr);
    EXPECT_EQ(*search_roots("desktop"), std::vector<fs::path>{profile() / "Desktop"});
  }

  const auto root = outside.path();
  write_file(root / "Report.TXT", "a");
  write_file(root / ".txt", "hidden, no extension");
  write_file(root / "report-dir" / "deep" / "report.txt", "deep");
  fs::create_directory_symlink(root / "report-dir", root / "report-link");
  std::vector<Json> matches;
  walk(root, 0, "report", std::nullopt, matches);
  std::set<std::string> names;
  for (const auto& m : matches) names.insert(m["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Report.TXT", "report-link"}));
  matches.clear();
  walk(root, 3, "", "txt", matches);
  names.clear();
  for (const auto& m : matches) names.insert(m["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Report.TXT", "report.txt"}));

  for (int i = 0; i < 250; ++i) write_file(root / "many" / ("f" + std::to_string(i) + ".log"), "");
  matches.clear();
  walk(root / "many", 0, "f", "log", matches);
  EXPECT_EQ(matches.size(), 200u);
}

// A folder hint may name any folder by its full path, but never the program's private one, by whatever
// spelling or link; and a search from the profile down does not descend into it.
TEST_F(FilesTest, FolderHintsNeverReachThePrivateFolder) {
  const std::string private_text = "that path is Ostrel's private config and can't be accessed";
  write_file(state_dir() / "settings.toml", "key = 1\n");
  write_file(state_dir() / "logs" / "settings-old.toml", "key = 0\n");
  write_file(outside.path() / "settings-there.toml", "x");
  fs::create_directories(profile() / "Documents");
  fs::create_symlink(state_dir(), profile() / "Documents" / "cfg");
  const auto spelled = (profile() / "Documents" / ".." / ".ostrel").string();
  struct Case {
    std::string tool;
    Json params;
  };
  for (const auto& c : std::vector<Case>{
           {"file.list", {{"dirHint", state_dir().string()}}},
           {"file.list", {{"dirHint", " " + (state_dir() / "logs").string() + " "}}},
           {"file.list", {{"locationHint", spelled}}},
           {"file.list", {{"dirHint", (profile() / "Documents" / "cfg").string()}}},
           {"file.find", {{"locationHint", state_dir().string()}, {"query", "settings"}}},
           {"file.find", {{"locationHint", (profile() / "Documents" / "cfg").string()}, {"extension", "toml"}}},
       }) {
    SCOPED_TRACE(c.tool + " " + c.params.dump());
    EXPECT_EQ(refusal(call(c.tool, c.params)), private_text);
  }
  // From the profile itself, or a folder outside it, the search finds what lies there and nothing private.
  auto r = call("file.find", {{"locationHint", profile().string()}, {"query", "settings"}, {"depth", 5}});
  ASSERT_TRUE(r && r->ok) << refusal(r);
  EXPECT_EQ(r->data["matches"], Json::array());
  r = call("file.find", {{"locationHint", outside.path().string()}, {"query", "settings"}});
  ASSERT_TRUE(r && r->ok) << refusal(r);
  ASSERT_EQ(r->data["matches"].size(), 1u);
  EXPECT_EQ(r->data["matches"][0]["name"], "settings-there.toml");
}

TEST_F(FilesTest, DeclarationsWordForWord) {
  const std::string loc =
      "Spoken location hint. \"ostrel\" (default) is ~/Documents/Ostrel; the rest map to the user's standard folders. "
      "NOTE: for reads/list/find, \"desktop\" covers the FULL visible desktop — both %USERPROFILE%\\\\Desktop (the "
      "user's files) and %PUBLIC%\\\\Desktop (system-wide app shortcuts like Chrome, Steam, Adobe). Writes still "
      "target the user's Desktop only.";
  struct Case {
    const char* name;
    bool confirm;
    const char* description;
    const char* properties;  // sorted, comma-separated
    const char* required;
    bool any_of;
  } cases[] = {
      {"file.create", false,
       "Create a new file under the Ostrel-managed tree (default ~/Documents/Ostrel) with optional initial content. "
       "Errors if the file already exists — use file.write to overwrite.",
       "content,locationHint,name", R"(["name"])", false},
      {"file.read", false,
       "Read a UTF-8 PLAINTEXT file (.txt / .md / .json / .csv / source code) by absolute `path`, or by name + "
       "location hint, returning its contents in the result data. NOT for binary documents: for PDF / DOCX / XLSX / "
       "PPTX / scanned images use `doc.parse` instead — `file.read` returns garbage on non-UTF-8 bytes.",
       "locationHint,name,path", "", true},
      {"file.write", true,
       "Write content to a file, replacing any existing contents. Creates the file if it doesn't exist. Use "
       "file.append to add to an existing file without losing the previous contents.",
       "content,locationHint,name", R"(["name","content"])", false},
      {"file.append", false, "Append text to the end of an existing file. Creates the file if it doesn't exist.",
       "content,locationHint,name", R"(["name","content"])", false},
      {"file.list", false,
       "List immediate children of a directory. `dirHint` accepts an ABSOLUTE path (e.g. \"D:\\projects\\app\\docs\"), "
       "the same keywords as locationHint, or subpaths relative to one.",
       "dirHint,locationHint", "", false},
      {"file.mkdir", false, "Create a directory (mkdir -p semantics).", "locationHint,name", R"(["name"])", false},
      {"file.find", false,
       "Recursively search for files whose name contains `query`, optionally filtered by extension. The "
       "natural-language go-to for \"find me my X file\" / \"where did I save Y\".",
       "depth,extension,locationHint,query", "", false},
      {"file.open", false,
       "Open a file in the user's default application for its type (ShellExecute \"open\"). Use after file.find when "
       "the user says \"open it\" / \"show me\".",
       "locationHint,name,path", "", true},
      {"file.delete", true,
       "Move a file to the Recycle Bin (FOF_ALLOWUNDO). Recoverable, but still surfaces a confirmation prompt at the "
       "executor. Always confirm with the user before dispatching unless the request is unambiguous.",
       "locationHint,name,path", "", true},
      {"file.rename", false, "Rename a file in place. Use file.move to relocate to a different directory.",
       "locationHint,name,newName,path", R"(["newName"])", true},
      {"file.move", false,
       "Move a file from one location to another (cross-folder rename). Destination: `targetPath` (absolute folder "
       "path, e.g. C:/Users/me/Documents/Ostrel/sorted — created if missing) or `targetLocationHint` (keyword "
       "shorthand for a standard folder).",
       "locationHint,name,path,targetLocationHint,targetPath", "", true},
  };
  const auto specs = declarations();
  ASSERT_EQ(specs.size(), std::size(cases));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& c = cases[i];
    const auto& s = specs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.description, c.description);
    EXPECT_EQ(s.requires_confirmation, c.confirm);
    EXPECT_EQ(tools::get(*registry, c.name)->requires_confirmation(), c.confirm);
    EXPECT_EQ(tools::get(*registry, c.name)->timeout_ms(), std::nullopt);
    EXPECT_EQ(s.parameters["type"], "object");
    std::string props;
    for (const auto& [k, v] : s.parameters["properties"].items()) props += (props.empty() ? "" : ",") + k;
    EXPECT_EQ(props, c.properties);
    EXPECT_EQ(s.parameters.contains("required") ? s.parameters["required"].dump() : "", c.required);
    EXPECT_EQ(s.parameters.contains("anyOf"), c.any_of);
    for (const auto& [k, v] : s.parameters["properties"].items()) {
      if ((k == "locationHint" && s.name != "file.find") || k == "targetLocationHint") {
        EXPECT_EQ(v["description"], loc);
        EXPECT_EQ(v["enum"].dump(), R"(["ostrel","documents","downloads","desktop","pictures","videos","music"])");
      }
    }
  }
  EXPECT_TRUE(specs[1].parameters.dump().starts_with(
      R"({"anyOf":[{"required":["path"]},{"required":["name"]}],"properties":{"locationHint":)"))
      << specs[1].parameters.dump();
  EXPECT_LT(specs[1].parameters.dump().find("\"name\":"), specs[1].parameters.dump().find("\"path\":"));
  const auto& find = specs[6].parameters["properties"];
  EXPECT_FALSE(find["locationHint"].contains("enum"));
  EXPECT_EQ(find["locationHint"]["description"],
            "Where to search: an ABSOLUTE directory path (e.g. \"D:\\\\projects\\\\app\"), or a keyword — ostrel "
            "(default, ~/Documents/Ostrel), documents, downloads, desktop (covers BOTH the user's and the Public "
            "desktop), pictures, videos, music.");
  EXPECT_EQ(find["depth"].dump(), R"({"description":"Recursion depth (default 3).","minimum":1,"type":"integer"})");
  EXPECT_EQ(find["extension"]["description"], "Optional extension filter, e.g. \"pdf\" or \".md\".");
  EXPECT_EQ(specs[0].parameters["properties"]["name"]["description"],
            "File name including extension. Path traversal (..) is rejected.");
  EXPECT_EQ(specs[1].parameters["properties"]["path"]["description"],
            "Absolute path. Use instead of name+locationHint when the user gave you a full path.");
  EXPECT_EQ(specs[10].parameters["properties"]["targetPath"]["description"],
            "Absolute destination FOLDER path. Takes precedence over targetLocationHint. Must stay within the user's "
            "allowed roots.");
}

TEST_F(FilesTest, ReadListFindOpen) {
  write_file(workspace() / "notes.txt", "hello");
  write_file(workspace() / "empty.txt", "");
  write_file(workspace() / "bad.bin", std::string("\xff\xfe", 2));
  auto r = call("file.read", {{"name", "notes.txt"}});
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->summary, "Read notes.txt (5 bytes).");
  EXPECT_EQ(r->data.dump(), R"({"content":"hello","size_bytes":5})");
  r = call("file.read", {{"path", (workspace() / "empty.txt").string()}, {"name", "notes.txt"}});
  EXPECT_EQ(r->data.dump(), R"({"content":"","size_bytes":0})");
  EXPECT_EQ(refusal(call("file.read", {{"path", 7}, {"name", "gone.txt"}})), "file not found: gone.txt");
  EXPECT_EQ(call("file.read", {{"name", "bad.bin"}}).error(),
            ToolError::external("read: stream did not contain valid UTF-8"));
  EXPECT_EQ(refusal(call("file.read", {{"path", (state_dir() / "x.toml").string()}})),
            "that path is Ostrel's private config and can't be accessed");
  {
    // Past the limit the file is refused, not read.
    std::ofstream big(workspace() / "big.txt", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kReadLimitBytes));
    big.put('x');
  }
  ASSERT_EQ(::mkfifo((workspace() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(call("file.read", {{"name", "pipe"}}).error(), ToolError::external("read: pipe is not a regular file"));
  r = call("file.read", {{"name", "big.txt"}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("8 MiB"), std::string::npos) << r.error().message();

  // Listing: the default location is made on first use; both desktops; a full path outside is listed.
  fs::remove_all(workspace());
  r = call("file.list", Json::object());
  ASSERT_TRUE(r && r->ok) << refusal(r);
  EXPECT_EQ(r->summary, "Listed 0 items in " + workspace().string() + ".");
  EXPECT_TRUE(fs::is_directory(workspace()));
  write_file(profile() / "Desktop" / "todo.txt", "1");
  fs::create_directories(profile() / "Desktop" / "sub");
  write_file(public_dir.path() / "Desktop" / "Chrome.lnk", "");
  r = call("file.list", {{"dirHint", "desktop"}, {"locationHint", "music"}});
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->summary, "Listed 3 items from 2 desktop folders (user + public).");
  EXPECT_EQ(r->data["sources"], Json({(profile() / "Desktop").string(), (public_dir.path() / "Desktop").string()}));
  std::map<std::string, std::string> kinds;
  for (const auto& e : r->data["entries"]) kinds[e["name"]] = e["kind"];
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"Chrome.lnk", "file"}, {"sub", "dir"}, {"todo.txt", "file"}}));
  write_file(outside.path() / "one", "1");
  fs::create_directory_symlink(outside.path(), outside.path() / "loop");
  r = call("file.list", {{"dirHint", outside.path().string()}});
  EXPECT_EQ(r->summary, "Listed 2 items in " + outside.path().string() + ".");
  EXPECT_EQ(refusal(call("file.list", {{"dirHint", "pictures"}})),
            "directory not found: " + (profile() / "Pictures").string());
  EXPECT_EQ(refusal(call("file.list", {{"dirHint", "desktop\\sub"}})), "unknown location: desktop\\sub");

  // Finding.
  for (int i = 0; i < 120; ++i) write_file(workspace() / "logs" / ("Run" + std::to_string(i) + ".LOG"), "");
  write_file(workspace() / "Report.md", "");
  r = call("file.find", {{"extension", ".Log"}});
  EXPECT_EQ(r->summary, "Found 50 matches for extension .log in " + workspace().string() + ".");
  EXPECT_EQ(r->data["matches"].size(), 50u);
  r = call("file.find", {{"query", "rEPort"}, {"extension", "MD"}, {"depth", "2"}});
  EXPECT_EQ(r->summary, "Found 1 match for \"rEPort\" with extension .md in " + workspace().string() + ".");
  r = call("file.find", {{"query", "run1"}, {"depth", 0}});
  EXPECT_EQ(r->summary, "Found 0 matches for \"run1\" in " + workspace().string() + ".");
  EXPECT_EQ(call("file.find", {{"query", ""}}).error(), ToolError::bad_params("file.find requires query or extension"));
  r = call("file.find", {{"query", "x"}, {"locationHint", "videos"}});
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->summary, "Searched " + (profile() / "Videos").string() + " — directory missing.");
  EXPECT_EQ(r->data.dump(), R"({"matches":[]})");

  // Opening goes to the shell; its failure code comes back.
  r = call("file.open", {{"name", "Report.md"}});
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->summary, "Opened Report.md.");
  ASSERT_EQ(desktop->shell->requests().size(), 1u);
  EXPECT_EQ(desktop->shell->requests()[0].item, workspace() / "Report.md");
  EXPECT_EQ(refusal(call("file.open", {{"name", "gone.txt"}})), "file not found: " + (workspace() / "gone.txt").string());
  desktop->shell->set_open_answer(31);
  EXPECT_EQ(call("file.open", {{"name", "Report.md"}}).error(), ToolError::external("ShellExecuteW failed: 31"));
}

TEST_F(FilesTest, WritingTools) {
  auto r = call("file.write", {{"name", "a\\b\\c.txt"}, {"content", "long content"}});
  ASSERT_TRUE(r && r->ok) << refusal(r);
  EXPECT_EQ(r->summary, "Wrote 12 bytes to c.txt.");
  Json params{{"name", "a/b/c.txt"}, {"content", "new"}};
  r = call("file.write", params);
  EXPECT_EQ(read_file(workspace() / "a" / "b" / "c.txt"), "new");
  EXPECT_EQ(verify("file.write", params, *r), Verification::passed());
  EXPECT_EQ(verify("file.write", {{"content", "other"}}, *r), Verification::failed("content mismatch after write"));
  EXPECT_EQ(call("file.write", Json::object()).error(), ToolError::bad_params("file.write requires content"));
  EXPECT_EQ(call("file.append", {{"name", "x"}}).error(), ToolError::bad_params("file.append requires content"));

  fs::remove_all(workspace());
  r = call("file.write", {{"name", "d.txt"}, {"locationHint", "desktop"}, {"content", ""}});
  EXPECT_EQ(r->data.dump(), R"({"path":")" + (profile() / "Desktop" / "d.txt").string() + R"(","size_bytes":0})");
  EXPECT_TRUE(fs::is_directory(workspace()));

  write_file(workspace() / "ten.txt", "0123456789");
  r = call("file.append", {{"name", "ten.txt"}, {"content", "a"}});
  EXPECT_EQ(r->summary, "Appended 1 bytes to ten.txt.");
  EXPECT_EQ(r->data["size_bytes"], 11);
  r = call("file.append", {{"name", "ten.txt"}, {"content", "b"}});
  EXPECT_EQ(read_file(workspace() / "ten.txt"), "0123456789ab");
  EXPECT_EQ(verify("file.append", {{"content", "b"}}, *r), Verification::passed());
  EXPECT_EQ(verify("file.append", {{"content", "zz"}}, *r),
            Verification::failed("appended content not found at file tail"));

  r = call("file.create", {{"name", "new.txt"}});
  EXPECT_EQ(r->summary, "Created new.txt.");
  EXPECT_EQ(r->data["size_bytes"], 0);
  EXPECT_EQ(verify("file.create", {}, *r), Verification::passed());
  r = call("file.create", {{"name", "ten.txt"}, {"content", "clobber"}});
  EXPECT_EQ(refusal(r), "file already exists: ten.txt");
  EXPECT_TRUE(r->data.is_null());
  EXPECT_EQ(verify("file.create", {}, *r), Verification::not_checked());
  EXPECT_EQ(read_file(workspace() / "ten.txt"), "0123456789ab");
  fs::create_directories(workspace() / "folder");
  EXPECT_EQ(refusal(call("file.create", {{"name", "folder"}})), "file already exists: folder");
  // The creation itself is exclusive: a file that appeared after the existence test keeps its content.
  auto raced = platform::files::open_user_file(workspace() / "ten.txt", platform::files::UserWrite::Exclusive);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error(), std::errc::file_exists);
  EXPECT_EQ(read_file(workspace() / "ten.txt"), "0123456789ab");

  r = call("file.mkdir", {{"name", "x/y/z"}, {"locationHint", "pictures"}});
  EXPECT_EQ(r->summary, "Created folder z.");
  EXPECT_EQ(verify("file.mkdir", {}, *r), Verification::passed());
  EXPECT_TRUE(call("file.mkdir", {{"name", "x/y/z"}, {"locationHint", "pictures"}})->ok);
  r = call("file.mkdir", {{"name", "ten.txt"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("mkdir: ")) << r.error().message();
  EXPECT_EQ(verify("file.mkdir", {}, tools::ToolOutput::success("", {{"path", (workspace() / "ten.txt").string()}})),
            Verification::failed("path exists but is not a directory"));
}

TEST_F(FilesTest, MoveAndRenameNeverReplace) {
  write_file(workspace() / "notes.txt", "mine");
  write_file(profile() / "Downloads" / "notes.txt", "theirs");
  auto r = call("file.move", {{"name", "notes.txt"}, {"targetLocationHint", "downloads"}});
  EXPECT_EQ(refusal(r), "a file named notes.txt already exists there");
  EXPECT_EQ(read_file(workspace() / "notes.txt"), "mine");
  EXPECT_EQ(read_file(profile() / "Downloads" / "notes.txt"), "theirs");
  EXPECT_EQ(call("file.move", {{"path", "/etc/passwd"}}).error(),
            ToolError::bad_params("file.move requires targetPath (absolute folder) or targetLocationHint"));
  EXPECT_EQ(refusal(call("file.move", {{"name", "gone.txt"}, {"targetLocationHint", "music"}})),
            "file not found: " + (workspace() / "gone.txt").string());
  EXPECT_EQ(refusal(call("file.move", {{"name", "notes.txt"}, {"targetPath", workspace().string() + "/"}})),
            "source and destination are the same");

  // The copy that stands in for a rename across devices never replaces either.
  EXPECT_EQ(platform::files::copy_exclusive(workspace() / "notes.txt", profile() / "Downloads" / "notes.txt"),
            std::errc::file_exists);
  EXPECT_EQ(platform::files::rename_no_replace(workspace() / "notes.txt", profile() / "Downloads" / "notes.txt"),
            std::errc::file_exists);
  EXPECT_FALSE(platform::files::copy_exclusive(workspace() / "notes.txt", outside.path() / "copy.txt"));
  EXPECT_EQ(read_file(outside.path() / "copy.txt"), "mine");
  EXPECT_EQ(read_file(profile() / "Downloads" / "notes.txt"), "theirs");

  const auto sorted = (profile() / "Documents" / "sorted").string();
  Json params{{"name", "notes.txt"}, {"targetPath", sorted}, {"targetLocationHint", "music"}};
  r = call("file.move", params);
  ASSERT_TRUE(r && r->ok) << refusal(r);
  EXPECT_EQ(r->summary, "Moved notes.txt to " + sorted + ".");
  EXPECT_EQ(r->data.dump(), json_text({{"new_path", sorted + "/notes.txt"}, {"old_path", (workspace() / "notes.txt").string()}}));
  EXPECT_EQ(read_file(fs::path(sorted) / "notes.txt"), "mine");
  EXPECT_EQ(verify("file.move", params, *r), Verification::passed());

  // Rename: the extension is kept, an existing name is never replaced.
  write_file(workspace() / "a.txt", "a");
  write_file(workspace() / "b.txt", "b");
  EXPECT_EQ(refusal(call("file.rename", {{"name", "a.txt"}, {"newName", "b"}})), "a file named b.txt already exists there");
  EXPECT_EQ(read_file(workspace() / "a.txt"), "a");
  EXPECT_EQ(read_file(workspace() / "b.txt"), "b");
  struct Case {
    std::string from, new_name, want;
  } cases[] = {{"a.txt", "report", "report.txt"}, {"report.txt", "report.md", "report.md"},
               {"report.md", "r.", "r..md"},      {"r..md", "", ".md"},
               {"plain", "other", "other"}};
  write_file(workspace() / "plain", "");
  for (const auto& c : cases) {
    Json p{{"name", c.from}, {"newName", c.new_name}};
    r = call("file.rename", p);
    ASSERT_TRUE(r && r->ok) << c.from << ": " << refusal(r);
    EXPECT_EQ(r->summary, "Renamed " + c.from + " to " + c.want + ".");
    EXPECT_EQ(r->data["new_path"], (workspace() / c.want).string());
    EXPECT_EQ(verify("file.rename", p, *r), Verification::passed());
  }
  EXPECT_EQ(refusal(call("file.rename", {{"name", "b.txt"}, {"newName", "b"}})), "new name is the same as current");
  EXPECT_EQ(call("file.rename", {{"name", "gone"}, {"newName", "x\\y"}}).error(),
            ToolError::bad_params("newName must not contain path separators"));
  EXPECT_EQ(call("file.rename", {{"name", "b.txt"}}).error(), ToolError::bad_params("file.rename requires newName"));
  for (const std::string& bad : {std::string("."), std::string(".."), std::string("a\0b", 3)}) {
    auto e = call("file.rename", {{"name", "other"}, {"newName", bad}});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), ToolError::Kind::BadParams);
  }
  EXPECT_TRUE(fs::exists(workspace() / "other"));
  EXPECT_EQ(refusal(call("file.rename", {{"name", "gone.txt"}, {"newName", "x"}})),
            "file not found: " + (workspace() / "gone.txt").string());
}

TEST_F(FilesTest, DeleteRecyclesAndCanBeRestored) {
  write_file(workspace() / "dir" / "inner.txt", "keep me");
  auto r = call("file.delete", {{"name", "dir"}});
  ASSERT_TRUE(r && r->ok) << refusal(r);
  EXPECT_EQ(r->summary, "Moved dir to Recycle Bin.");
  EXPECT_EQ(r->data.dump(), json_text({{"path", (workspace() / "dir").string()}, {"recycled", true}}));
  EXPECT_FALSE(fs::exists(workspace() / "dir"));
  EXPECT_EQ(verify("file.delete", {}, *r), Verification::passed());
  ASSERT_TRUE(desktop->shell->restore(workspace() / "dir"));
  EXPECT_EQ(read_file(workspace() / "dir" / "inner.txt"), "keep me");
  EXPECT_EQ(verify("file.delete", {}, *r), Verification::failed("path still present after delete"));

  desktop->shell->set_recycle_answer(platform::Recycling{platform::Recycling::Outcome::Failed, 1223});
  EXPECT_EQ(call("file.delete", {{"name", "dir"}}).error(), ToolError::external("SHFileOperationW failed: 1223"));
  EXPECT_TRUE(fs::exists(workspace() / "dir" / "inner.txt"));
  const auto before = desktop->shell->requests().size();
  EXPECT_EQ(refusal(call("file.delete", {{"name", "gone.txt"}})), "file not found: " + (workspace() / "gone.txt").string());
  EXPECT_EQ(desktop->shell->requests().size(), before);
}

// Every file below `root` with its content, and every folder, without following links.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_symlink() ? "<link>" : e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return out;
}

// Another process exchanges a folder of the workspace with a link to outside while every tool works in it:
// each call acts on the folder it checked, or fails, and never outside.
TEST_F(FilesTest, SwappingAFolderForALinkNeverLeadsOutside) {
  constexpr int kRounds = 60;
  const auto out = outside.path();
  const auto race = workspace() / "race";
  for (const auto& dir : {race, out}) {
    const std::string mark = dir == out ? "OUTSIDE" : "inside";
    write_file(dir / "r.txt", mark);
    write_file(dir / "w.txt", mark);
    for (int i = 0; i < kRounds; ++i)
      for (const char* prefix : {"d", "e", "m"}) write_file(dir / (prefix + std::to_string(i) + ".txt"), mark);
  }
  for (int i = 0; i < kRounds; ++i) write_file(workspace() / ("in" + std::to_string(i) + ".txt"), "inside");
  fs::create_directory_symlink(out, workspace() / "race_alt");
  const auto before = tree_of(out);

  int reads = 0;
  {
    testing::NameSwapper swapper(race, workspace() / "race_alt");
    for (int i = 0; i < kRounds; ++i) {
      const auto n = std::to_string(i);
      auto r = call("file.read", {{"name", "race/r.txt"}});
      if (r && r->ok) {
        ++reads;
        EXPECT_EQ(r->data["content"], "inside");
      }
      call("file.append", {{"name", "race/a" + n + ".txt"}, {"content", "x"}});
      call("file.append", {{"name", "race/w.txt"}, {"content", "x"}});
      call("file.write", {{"name", "race/w.txt"}, {"content", "x"}});
      call("file.create", {{"name", "race/c" + n + ".txt"}});
      call("file.mkdir", {{"name", "race/k" + n + "/deeper"}});
      call("file.delete", {{"name", "race/d" + n + ".txt"}});
      call("file.delete", {{"path", (race / ("d" + n + ".txt")).string()}});
      call("file.rename", {{"name", "race/e" + n + ".txt"}, {"newName", "renamed" + n}});
      call("file.move", {{"name", "race/m" + n + ".txt"}, {"targetLocationHint", "downloads"}});
      call("file.move", {{"name", "in" + n + ".txt"}, {"targetPath", race.string()}});
    }
    EXPECT_GT(swapper.swaps(), 0u);
  }
  EXPECT_GT(reads, 0);
  EXPECT_EQ(tree_of(out), before);
  for (const auto& item : desktop->shell->recycled()) {
    EXPECT_FALSE(path_lies_under(item.original, out)) << item.original;
    EXPECT_EQ(read_file(item.stored), "inside") << item.original;
  }
  if (fs::exists(profile() / "Downloads")) {
    for (const auto& e : fs::directory_iterator(profile() / "Downloads")) EXPECT_EQ(read_file(e.path()), "inside");
  }
}

// A hard link's other names may lie anywhere: such a file is neither read nor changed.
TEST_F(FilesTest, FilesWithOtherHardLinksAreRefused) {
  write_file(outside.path() / "target.txt", "outside");
  fs::create_directories(workspace());
  fs::create_hard_link(outside.path() / "target.txt", workspace() / "linked.txt");
  const std::string why = "linked.txt has more than one hard link, and its other names may lie outside your user folders";
  struct Case {
    const char* tool;
    Json params;
    std::string want;
  } cases[] = {
      {"file.read", {{"name", "linked.txt"}}, "read: " + why},
      {"file.read", {{"path", (workspace() / "linked.txt").string()}}, "read: " + why},
      {"file.write", {{"name", "linked.txt"}, {"content", "changed"}}, "write: " + why},
      {"file.append", {{"name", "linked.txt"}, {"content", "changed"}}, "append: " + why},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.params);
    ASSERT_FALSE(r) << c.tool << " " << c.params.dump();
    EXPECT_EQ(r.error(), ToolError::external(c.want)) << c.tool;
  }
  EXPECT_EQ(read_file(outside.path() / "target.txt"), "outside");
  // A move to another drive copies the file: one with other names is not copied into a file of the user's own.
  auto here = platform::files::Folder::open(workspace());
  auto music = platform::files::Folder::open(profile() / "Music", true);
  ASSERT_TRUE(here && music);
  EXPECT_EQ(here->copy_exclusive("linked.txt", *music, "linked.txt"), platform::files::several_hard_links());
  EXPECT_FALSE(fs::exists(profile() / "Music" / "linked.txt"));
  // With its other name gone, the file is the user's alone again.
  fs::remove(outside.path() / "target.txt");
  EXPECT_TRUE(call("file.append", {{"name", "linked.txt"}, {"content", "+"}})->ok);
  EXPECT_EQ(call("file.read", {{"name", "linked.txt"}})->data["content"], "outside+");
}

// A path past the system's limits is refused on its text, before it is resolved; a long one within them is
// resolved to where it leads, links on the way included.
TEST_F(FilesTest, PathsPastTheLimitsAreRefusedAndLongOnesResolved) {
  const std::string p = profile().string() + "/Documents";
  auto repeated = [](std::string_view part, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append("/").append(part);
    return out;
  };
  const std::string components_17000 = p + repeated("a", 17'000) + "/x.txt";
  const std::string components_2000 = p + repeated("a", 2'000) + "/x.txt";
  // Four names of 8,202 UTF-16 units each (a character beyond the first plane takes two).
  const std::string wide_names = p + repeated(std::string(8'200, 'a') + "\xF0\x9F\x98\x80", 4);
  const std::string refusals[][2] = {
      {components_17000,
       fmt::format("path is too long: {} UTF-16 units, above the system's limit of 32767", components_17000.size())},
      {components_2000, fmt::format("path has too many components: {}, above the limit of 1024",
                                    2'000 + 2 + std::count(p.begin(), p.end(), '/'))},
      {wide_names, fmt::format("path is too long: {} UTF-16 units, above the system's limit of 32767",
                               p.size() + 4 * 8'203)},
  };
  for (const auto& [path, text] : refusals) {
    EXPECT_EQ(refusal(call("file.read", {{"path", path}})), text) << path.substr(0, 80);
    EXPECT_EQ(admit_path(path).error(), ToolError::bad_params(text));
    EXPECT_FALSE(resolve_path(path));
  }
  std::string name = "x" + repeated("a", 2'000);
  EXPECT_EQ(admit_name(name, "documents").error().message().rfind("path has too many components: ", 0), 0u);

  // Thirty folders that exist, a link among them leading elsewhere in the profile, then folders that do not.
  fs::path deep = profile() / "Documents";
  for (int i = 0; i < 30; ++i) deep /= "d";
  fs::create_directories(deep);
  fs::create_directories(profile() / "Music" / "m");
  fs::create_directory_symlink(profile() / "Music", deep / "link");
  const std::string within = deep.string() + "/link/m" + repeated("n", 900) + "/../x.txt";
  auto t = admit_path(within);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->resolved,
            *platform::files::canonical(profile() / "Music" / "m") / (repeated("n", 899).substr(1) + "/x.txt"));
  // A link to outside deep in the path is still seen, and so is a dangling one.
  fs::create_directory_symlink(outside.path(), deep / "out");
  fs::create_symlink(outside.path() / "nowhere", deep / "dangling");
  for (const char* via : {"/out", "/dangling"}) {
    const std::string path = deep.string() + via + repeated("n", 900) + "/x.txt";
    EXPECT_EQ(admit_path(path).error().message(),
              "path is outside your user folders, which Ostrel won't touch: " + path);
  }
}

// The system would cut a path at the byte 0 and act elsewhere than the path reported.
TEST_F(FilesTest, PathsWithNulAreRefused) {
  write_file(workspace() / "a.txt", "a");
  const std::string ws = workspace().string();
  const std::string cut = ws + "/a.txt" + std::string(1, '\0') + "OUT";
  const std::string folder_cut = ws + "/sub" + std::string(1, '\0') + "OUT";
  const Json attempts[][2] = {
      {"file.read", {{"path", cut}}},
      {"file.open", {{"path", cut}}},
      {"file.delete", {{"path", cut}}},
      {"file.rename", {{"path", cut}, {"newName", "b.txt"}}},
      {"file.move", {{"path", cut}, {"targetLocationHint", "downloads"}}},
      {"file.move", {{"name", "a.txt"}, {"targetPath", folder_cut}}},
      {"file.list", {{"dirHint", folder_cut}}},
      {"file.find", {{"query", "a"}, {"locationHint", folder_cut}}},
  };
  for (const auto& [tool, params] : attempts) {
    auto r = call(tool.get<std::string>(), params);
    ASSERT_FALSE(r) << tool << " " << params.dump();
    EXPECT_EQ(r.error(), ToolError::bad_params("path contains NUL")) << tool;
  }
  EXPECT_EQ(admit_path(cut).error(), ToolError::bad_params("path contains NUL"));
  EXPECT_EQ(read_file(workspace() / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(workspace() / "sub"));
  EXPECT_TRUE(desktop->shell->requests().empty());
}

// A named pipe in the user's folders: the writing tools refuse it at once, with or without a reader at the
// other end, and no byte reaches it.
TEST_F(FilesTest, WritingToolsRefuseAPipeWithoutWaiting) {
  fs::create_directories(workspace());
  const auto pipe = workspace() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    const char* tool;
    bool reader;
    const char* want;
  } cases[] = {
      {"file.write", false, "write: pipe is not a regular file"},
      {"file.append", false, "append: pipe is not a regular file"},
      {"file.write", true, "write: pipe is not a regular file"},
      {"file.append", true, "append: pipe is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.reader ? " with a reader" : ""));
    int reader = c.reader ? ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    auto pending = std::async(std::launch::async, [&] { return call(c.tool, {{"name", "pipe"}, {"content", "x"}}); });
    // A generous limit for a loaded machine. Past it the call is stuck in its open, which a reader releases.
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the call waited on the pipe";
      if (reader < 0) reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    }
    auto r = pending.get();
    EXPECT_EQ(r ? std::string("accepted") : r.error().message(), c.want);
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "a byte reached the pipe";
      ::close(reader);
    }
  }
}

// The check after file.write and file.append looks at the name through the gate and reads no more than was
// written: whatever was put at the name since (a pipe, a link to a device or to a huge file) answers at once.
TEST_F(FilesTest, TheCheckAfterAWriteReadsOnlyWhatWasWrittenThroughTheGate) {
  const auto big = workspace() / "big.bin";
  fs::create_directories(workspace());
  {
    // Sparse: two gigabytes that take no disk.
    std::ofstream(big).close();
    fs::resize_file(big, std::uintmax_t{2} << 30);
  }
  struct Case {
    const char* swapped_in;
    std::function<void(const fs::path&)> put;
    const char* want;  // part of the failure
  } cases[] = {
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "outside your user folders"},
      {"a link to a file outside",
       [this](const fs::path& p) {
         write_file(outside.path() / "theirs.txt", "x");
         fs::create_symlink(outside.path() / "theirs.txt", p);
       },
       "outside your user folders"},
      {"a link to a huge file", [big](const fs::path& p) { fs::create_symlink(big, p); }, ""},
  };
  for (const char* tool : {"file.write", "file.append"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool) + " then " + c.swapped_in);
      const auto name = workspace() / "w.txt";
      fs::remove(name);
      const Json params{{"name", "w.txt"}, {"content", "x"}};
      auto r = call(tool, params);
      ASSERT_TRUE(r && r->ok) << refusal(r);
      fs::remove(name);
      c.put(name);
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      // Run apart, so that a check stuck on the pipe fails this test rather than holding it up.
      auto verdict = std::make_shared<std::promise<Verification>>();
      auto answered = verdict->get_future();
      std::thread([this, verdict, tool, params, out = *r] { verdict->set_value(verify(tool, params, out)); }).detach();
      // A generous limit for a loaded machine.
      if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the check is still waiting";
        // A writer lets a check stuck in the pipe's open go on.
        ::close(::open(name.c_str(), O_WRONLY | O_NONBLOCK));
        continue;
      }
      const auto v = answered.get();
      ASSERT_EQ(v.kind, Verification::Kind::Failed);
      EXPECT_NE(v.message.find(c.want), std::string::npos) << v.message;
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024) << "kilobytes taken to read the file back";
      fs::remove(name);
    }
  }
}

// An item the bin cannot take is never destroyed in its place, and the answer says what happened: it stayed.
TEST_F(FilesTest, DeleteSaysWhenTheBinDidNotTakeTheItem) {
  using Outcome = platform::Recycling::Outcome;
  write_file(workspace() / "nobin" / "big.iso", "large");
  desktop->shell->set_no_bin(workspace() / "nobin");
  auto r = call("file.delete", {{"path", (workspace() / "nobin" / "big.iso").string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ToolError::external("big.iso can't go to the Recycle Bin (its drive has no bin, or it is "
                                           "larger than the bin); it was left in place"));
  EXPECT_EQ(read_file(workspace() / "nobin" / "big.iso"), "large");
  EXPECT_TRUE(desktop->shell->recycled().empty());
  desktop->shell->set_no_bin({});

  struct Case {
    platform::Recycling answer;
    std::string error;
  };
  write_file(workspace() / "kept.txt", "kept");
  const std::vector<Case> cases = {
      {{Outcome::Refused, 0},
       "kept.txt can't go to the Recycle Bin (its drive has no bin, or it is larger than the bin); it was left in place"},
      {{Outcome::Aborted, 0}, "moving kept.txt to the Recycle Bin was stopped; it was left in place"},
      {{Outcome::Destroyed, 0}, "kept.txt was deleted for good: the Recycle Bin did not take it"},
      {{Outcome::Failed, 32}, "SHFileOperationW failed: 32"},
      {{Outcome::Failed, static_cast<std::int64_t>(0x80270000u)}, "SHFileOperationW failed: 0x80270000"},
  };
  for (const auto& c : cases) {
    desktop->shell->set_recycle_answer(c.answer);
    auto failed = call("file.delete", {{"name", "kept.txt"}});
    ASSERT_FALSE(failed) << c.error;
    EXPECT_EQ(failed.error(), ToolError::external(c.error));
    EXPECT_EQ(read_file(workspace() / "kept.txt"), "kept");
  }
  desktop->shell->set_recycle_answer(std::nullopt);
  r = call("file.delete", {{"name", "kept.txt"}});
  ASSERT_TRUE(r && r->ok) << refusal(r);
  EXPECT_EQ(r->data["recycled"], true);
}

// Opening a program, a script, a shortcut or an installer runs code: the user's Yes comes first, decided by the
// name the shell gets (trailing dots and spaces dropped, links followed, PATHEXT's extensions too, and the types
// the system itself counts as running code); a document opens without a box.
TEST_F(FilesTest, OpeningAFileThatRunsCodeAsksFirst) {
  testing::ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD;.FOO");
  desktop->shell->set_program_types({".GADGET", ".xbap"});
  struct Case {
    std::string name;
    bool runs_code;
  };
  const std::vector<Case> cases = {
      {"setup.exe", true},   {"RUN.CMD", true},    {"x.bat.", true},      {"x.bat ", true},     {"y.bat. .", true},
      {"report.pdf.lnk", true}, {"page.url", true}, {"a.js", true},       {"a.vbs", true},      {"a.wsf", true},
      {"a.ps1", true},       {"a.hta", true},      {"a.msi", true},       {"a.scr", true},      {"a.reg", true},
      {"a.cpl", true},       {"a.com", true},      {"tool.foo", true},    {".bat", true},       {"p.pif", true},
      {"App.appref-ms", true}, {"show.SCF", true},  {"report.pdf", false},
      {"notes.txt", false},  {"photo.exe.jpg", false}, {"README", false}, {"x.batch", false},
      {"weather.gadget", true}, {"Clock.Gadget. ", true}, {"app.XBAP", true}, {"notes.gadget.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(workspace() / c.name, "content");
    const auto opens = desktop->shell->requests().size();
    const auto boxes = desktop->dialogs->shown().size();
    desktop->dialogs->script({BoxAnswer::No});
    auto r = call("file.open", {{"path", (workspace() / c.name).string()}});
    ASSERT_TRUE(r);
    if (!c.runs_code) {
      EXPECT_TRUE(r->ok) << r->error;
      EXPECT_EQ(desktop->dialogs->shown().size(), boxes);
      EXPECT_EQ(desktop->shell->requests().size(), opens + 1);
      desktop->dialogs->script({});
      continue;
    }
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, "The user declined opening " + c.name + ".");
    EXPECT_EQ(desktop->shell->requests().size(), opens);
    ASSERT_EQ(desktop->dialogs->shown().size(), boxes + 1);
    EXPECT_EQ(desktop->dialogs->shown().back().text,
              "Allow this action?\n\n" + (workspace() / c.name).string() + "\n(file.open)");
    desktop->dialogs->script({BoxAnswer::Yes});
    r = call("file.open", {{"path", (workspace() / c.name).string()}});
    ASSERT_TRUE(r && r->ok) << refusal(r);
    EXPECT_EQ(desktop->shell->requests().size(), opens + 1);
  }

  // A link is judged by what it leads to, which is what the shell opens.
  write_file(workspace() / "payload.exe", "MZ");
  fs::create_symlink(workspace() / "payload.exe", workspace() / "invoice.txt");
  write_file(workspace() / "notes2.txt", "text");
  fs::create_symlink(workspace() / "notes2.txt", workspace() / "notes2.exe");
  desktop->dialogs->script({BoxAnswer::No});
  auto r = call("file.open", {{"name", "invoice.txt"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "The user declined opening invoice.txt.");
  const auto boxes = desktop->dialogs->shown().size();
  r = call("file.open", {{"name", "notes2.exe"}});
  ASSERT_TRUE(r && r->ok) << refusal(r);
  EXPECT_EQ(desktop->dialogs->shown().size(), boxes);
  EXPECT_EQ(desktop->shell->requests().back().item, workspace() / "notes2.txt");
}

// Through the dispatcher the box about a program waits for the user as long as they take: file.open keeps the
// default time limit, which runs only before and after the box.
TEST_F(FilesTest, OpeningAProgramWaitsForTheUsersAnswerThroughTheDispatcher) {
  permissions::table().replace({});
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  write_file(workspace() / "setup.exe", "MZ");
  desktop->dialogs->script({BoxAnswer::Yes});
  desktop->dialogs->set_while_shown([clock] { clock->advance(std::chrono::seconds(60)); });
  world_model::WorldModel world;
  const Json args = {{"name", "setup.exe"}};
  auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "file.open", args.dump()));
  kit::set_clock(nullptr);
  EXPECT_TRUE(env.ok) << env.error;
  EXPECT_EQ(desktop->dialogs->shown().size(), 1u);
  ASSERT_EQ(desktop->shell->requests().size(), 1u);
  EXPECT_EQ(desktop->shell->requests().back().item, workspace() / "setup.exe");
}

// Through the dispatcher the confirmed tools run only after the user's Yes.
TEST_F(FilesTest, ConfirmedToolsWaitForYes) {
  permissions::table().replace({});
  world_model::WorldModel world;
  auto dispatch = [&](std::string name, Json args) {
    return kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, std::move(name), args.dump()));
  };
  desktop->dialogs->script({BoxAnswer::No, BoxAnswer::Yes, BoxAnswer::Yes});
  auto env = dispatch("file.write", {{"name", "w.txt"}, {"content", "hi"}, {"confirmed", true}});
  EXPECT_FALSE(env.ok);
  EXPECT_FALSE(fs::exists(workspace() / "w.txt"));
  env = dispatch("file.write", {{"name", "w.txt"}, {"content", "hi"}, {"confirmed", true}});
  EXPECT_TRUE(env.ok) << env.error;
  EXPECT_EQ(read_file(workspace() / "w.txt"), "hi");
  env = dispatch("file.delete", {{"name", "w.txt"}, {"confirmed", true}});
  EXPECT_TRUE(env.ok) << env.error;
  EXPECT_FALSE(fs::exists(workspace() / "w.txt"));
  auto bin = desktop->shell->recycled();
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_TRUE(bin[0].stored.string().starts_with(desktop->shell->recycle_folder().string()));
  EXPECT_EQ(read_file(bin[0].stored), "hi");
  EXPECT_EQ(desktop->dialogs->shown().size(), 3u);
}

// A call that would be refused anyway is refused at once: the user is asked only about what can happen.
TEST_F(FilesTest, RefusedCallsAreNotPutToTheUser) {
  permissions::table().replace({});
  world_model::WorldModel world;
  const std::string long_name(33000, 'n');
  const struct {
    const char* tool;
    Json args;
    std::string error;
  } cases[] = {
      {"file.delete", {{"name", "gone.txt"}, {"confirmed", true}}, "file not found: " + (workspace() / "gone.txt").string()},
      {"file.delete", {{"name", "gone.txt"}}, "file not found: " + (workspace() / "gone.txt").string()},
      {"file.write", {{"name", std::string("a\0b.txt", 7)}, {"content", "x"}, {"confirmed", true}},
       "tool error: bad params: name contains NUL"},
      {"file.write", {{"name", long_name}, {"content", "x"}},
       fmt::format("tool error: bad params: path is too long: {} UTF-16 units, above the system's limit of 32767",
                   (workspace() / long_name).string().size())},
  };
  desktop->dialogs->script({BoxAnswer::Yes, BoxAnswer::Yes, BoxAnswer::Yes, BoxAnswer::Yes});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 80));
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, c.tool, c.args.dump()));
    EXPECT_FALSE(env.ok);
    EXPECT_FALSE(env.needs_confirm);
    EXPECT_EQ(env.error, c.error);
  }
  EXPECT_TRUE(desktop->dialogs->shown().empty());
}

// Names that are no text (an old archive's, a stick mounted with the wrong code page) are listed, found and
// searched, and every file tool answers about them with an answer that can be written, never by ending.
TEST_F(FilesTest, NamesThatAreNoTextLeaveEveryAnswerWritable) {
  permissions::table().replace({});
  tools::ToolSpec grep;
  grep.name = "file.grep";
  tools::register_(*registry, std::make_shared<file_grep::FileGrepTool>(std::move(grep)));
  world_model::WorldModel world;
  const fs::path odd_folder = workspace() / "caf\xe9";
  const fs::path odd_file = workspace() / "caf\xe9.txt";
  write_file(odd_file, "caf\xc3\xa9 au lait");
  write_file(odd_folder / "inside.txt", "lait");
  const std::string shown_file = workspace().string() + "/caf\uFFFD.txt";
  const std::string shown_folder = workspace().string() + "/caf\uFFFD";
  const Json yes{{"confirmed", true}};
  desktop->dialogs->script({BoxAnswer::Yes, BoxAnswer::Yes, BoxAnswer::Yes});
  struct Case {
    const char* tool;
    Json args;
    bool ok;
  } cases[] = {
      {"file.list", Json::object(), true},
      {"file.list", {{"dirHint", "documents"}}, true},
      {"file.find", {{"extension", "txt"}}, true},
      {"file.grep", {{"query", "lait"}}, true},
      {"file.read", {{"path", shown_file}}, false},
      {"file.open", {{"path", shown_file}}, false},
      {"file.rename", {{"path", shown_file}, {"newName", "cafe.txt"}}, false},
      {"file.move", {{"path", shown_file}, {"targetLocationHint", "documents"}}, false},
      {"file.delete", {{"path", shown_file}, {"confirmed", true}}, false},
      {"file.rename", {{"path", shown_folder + "/inside.txt"}, {"newName", "renamed.txt"}}, false},
      {"file.delete", {{"path", shown_folder}, {"confirmed", true}}, false},
      // Last: it makes a real folder of the name shown for the odd one.
      {"file.write", {{"name", "caf\uFFFD\\new.txt"}, {"content", "x"}, {"confirmed", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.tool, c.args.dump()));
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, c.tool, c.args.dump()));
    EXPECT_EQ(env.ok, c.ok) << env.error;
    std::string text;
    EXPECT_NO_THROW(text = realtime_cog::envelope_to_json(env).dump());
    if (env.full_data) {
      EXPECT_NO_THROW((void)env.full_data->dump());
    }
    if (std::string(c.tool) == "file.list" && c.args.empty()) {
      ASSERT_TRUE(env.data);
      bool seen = false;
      for (const auto& e : (*env.data)["entries"]) {
        if (e["path"] != shown_file) continue;
        seen = true;
        EXPECT_EQ(e["name"], "") << "a name that is no text has no display name";
      }
      EXPECT_TRUE(seen) << text;
    }
  }
  EXPECT_EQ(read_file(odd_file), "caf\xc3\xa9 au lait") << "nothing acted on the file by another name";
  EXPECT_EQ(read_file(odd_folder / "inside.txt"), "lait");
}

// A clock whose first alarm is the call's limit, and on which every later alarm goes off at once: the call used
// its whole time, and whatever is raced against the limit afterwards has none left.
class SpentAfterTheCall : public kit::ManualClock {
 public:
  std::shared_ptr<kit::Alarm> start_alarm(boost::asio::any_io_executor ex, std::chrono::milliseconds ms,
                                          std::move_only_function<void()> due) override {
    if (armed_++ == 0) return ManualClock::start_alarm(ex, ms, std::move(due));
    boost::asio::post(ex, std::move(due));
    return std::make_shared<Spent>();
  }

 private:
  struct Spent : kit::Alarm {
    void cancel() override {}
  };
  std::atomic<int> armed_{0};
};

// The read-side tools have no check of their own: nothing of their answer is copied for one, and however long
// the call took, the answer says there was no check rather than one that timed out.
TEST_F(FilesTest, ToolsWithoutACheckSayNoneWasMade) {
  permissions::table().replace({});
  for (int i = 0; i < 50; ++i) write_file(workspace() / fmt::format("f{}.txt", i), "x");
  world_model::WorldModel world;
  const struct {
    const char* tool;
    Json args;
  } cases[] = {
      {"file.list", Json::object()},
      {"file.find", {{"extension", "txt"}}},
      {"file.read", {{"name", "f1.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto clock = std::make_shared<SpentAfterTheCall>();
    kit::set_clock(clock);
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, c.tool, c.args.dump()));
    kit::set_clock(nullptr);
    EXPECT_TRUE(env.ok) << env.error;
    EXPECT_TRUE(env.data);
    EXPECT_EQ(env.verified, "");
    EXPECT_EQ(env.verification, "skipped");
  }
}

// A listing has no cap of its own, and a search reads a whole tree when little matches: one whose call is over
// (cut off by its limit, or abandoned) stops rather than going on for nobody.
TEST_F(FilesTest, AListingOrSearchForACallThatEndedStops) {
  for (int i = 0; i < 3; ++i) write_file(workspace() / fmt::format("f{}.txt", i), "x");
  const struct {
    const char* tool;
    Json args;
  } cases[] = {{"file.list", Json::object()}, {"file.find", {{"extension", "txt"}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto tool = tools::get(*registry, c.tool);
    tools::ToolContext ctx;
    ctx.cancel->store(true);
    auto r = kit::run_sync([](std::shared_ptr<tools::Tool> t, Json p, tools::ToolContext c) -> kit::Task<tools::ToolResult> {
      co_return co_await t->call(p, c);
    }(tool, c.args, ctx));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ToolError::cancelled());
  }
}

// A search cut off in the middle of a large tree stops at its next look: it reads at most the entries up to
// it, never the rest of the tree, and its answer says it was cancelled.
TEST_F(FilesTest, ASearchCutOffMidWalkWalksNoFurther) {
  const auto tree = workspace() / "tree";
  for (int d = 0; d < 12; ++d) {
    fs::create_directories(tree / fmt::format("d{}", d));
    for (int f = 0; f < 500; ++f) std::ofstream(tree / fmt::format("d{}", d) / fmt::format("f{}.log", f));
  }
  auto tool = tools::get(*registry, "file.find");
  const Json args{{"locationHint", tree.string()}, {"query", "nothing-is-named-so"}};
  auto search = [&](tools::ToolContext ctx) {
    return kit::run_sync([](std::shared_ptr<tools::Tool> t, Json p, tools::ToolContext c) -> kit::Task<tools::ToolResult> {
      co_return co_await t->call(p, c);
    }(tool, args, ctx));
  };
  std::atomic<int> looks{0};
  set_walk_look_for_tests([&] { ++looks; });
  auto whole = search(tools::ToolContext{});
  ASSERT_TRUE(whole && whole->ok) << refusal(whole);
  const int all_looks = looks.exchange(0);
  EXPECT_GE(all_looks, 5) << "a walk of 6,000 entries looks every 1,024";

  tools::ToolContext ctx;
  set_walk_look_for_tests([&] {
    if (++looks == 2) ctx.cancel->store(true);
  });
  auto cut = search(ctx);
  set_walk_look_for_tests({});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), ToolError::cancelled());
  EXPECT_EQ(looks.load(), 2) << "the walk went on after its call had ended";
}

// A refusal names its cause: a name longer than the file system takes is not a path outside the user's folders.
TEST_F(FilesTest, ANameTooLongForTheFileSystemSaysSo) {
  permissions::table().replace({});
  world_model::WorldModel world;
  fs::create_directories(workspace());
  const std::string long_name = std::string(252, 'n') + ".txt";
  const std::string path = workspace().string() + "/" + long_name;
  const std::string text = "tool error: bad params: a name in that path is too long for the file system: " + path;
  const struct {
    const char* tool;
    Json args;
  } cases[] = {
      {"file.read", {{"path", path}}},
      {"file.delete", {{"path", path}, {"confirmed", true}}},
      {"file.write", {{"name", long_name}, {"content", "x"}, {"confirmed", true}}},
      {"file.create", {{"name", long_name}}},
      {"file.move", {{"path", path}, {"targetLocationHint", "documents"}}},
      {"file.rename", {{"path", workspace().string() + "/" + long_name + "/../x.txt"}, {"newName", "y.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, c.tool, c.args.dump()));
    EXPECT_FALSE(env.ok);
    if (std::string(c.tool) == "file.rename") {
      EXPECT_EQ(env.error, text.substr(0, text.size() - path.size()) + c.args["path"].get<std::string>());
    } else {
      EXPECT_EQ(env.error, text);
    }
  }
  EXPECT_TRUE(desktop->dialogs->shown().empty());
  // One byte shorter is an ordinary name.
  EXPECT_TRUE(admit_path(workspace().string() + "/" + std::string(251, 'n') + ".txt"));
}

// A colon is an ordinary character in a name here; a drive before a separator is a way out of the folder.
TEST_F(FilesTest, AColonInANameIsNoDrive) {
  auto written = call("file.write", {{"name", "a:b.txt"}, {"content", "x"}});
  ASSERT_TRUE(written && written->ok) << refusal(written);
  EXPECT_EQ(read_file(workspace() / "a:b.txt"), "x");
  EXPECT_EQ(refusal(call("file.write", {{"name", "a:\\b.txt"}, {"content", "x"}})),
            "path traversal not allowed in name: a:\\b.txt");
}

}  // namespace
}  // namespace ostrel::actuator::files
