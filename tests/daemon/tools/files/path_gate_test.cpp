// Every registered tool that takes a path from the model reaches the user's files only through the file tools'
// gate. The table lists each such parameter of the whole catalogue, found from the declarations, so that a new
// one without a row fails here; each row is tried with a named pipe, a hard link to a file outside the user's
// folders, a NUL in the path and a folder swapped over and over with a link to outside.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/permissions.hpp"
#include "core/tools/registry.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "daemon/tools/files/liteparse_install.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/tools/catalogue.hpp"
#include "core/world_model/world_model.hpp"
#include "daemon/tools/screen/image_file.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::actuator::files {
namespace {

using tools::Json;
using testing::read_file;
using testing::write_file;

// What happened to the files of a folder outside the user's folders: any read, write, creation or change of a
// file there, whichever name it was reached by (each file is watched itself, so a hard link elsewhere counts).
class OutsideWatch {
 public:
  explicit OutsideWatch(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    constexpr std::uint32_t kMask = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO |
                                    IN_MOVED_FROM | IN_DELETE;
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), kMask), 0);
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) {
        EXPECT_GE(::inotify_add_watch(fd_, e.path().c_str(), kMask), 0);
      }
    }
  }
  ~OutsideWatch() { ::close(fd_); }
  OutsideWatch(const OutsideWatch&) = delete;
  OutsideWatch& operator=(const OutsideWatch&) = delete;

  // The number of events so far on files (a listing of the folder itself is not a file read).
  std::size_t touched() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_ISDIR) == 0 && (e->mask & IN_IGNORED) == 0) ++events_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return events_;
  }

 private:
  int fd_;
  std::size_t events_ = 0;
};

// How a row's parameter is used: its file's content is read, its file is written, the entry itself is moved
// or recycled, it names a folder to move into, it names a new file or folder that nothing may stand in for,
// or only whether something stands there is asked.
enum class Use { Read, Write, Entry, Folder, New, Exists };

class PathGate : public testing::SimTest {
 protected:
  PathGate() {
    permissions::table().replace({});
    register_all(registry, nullptr);
    public_env = std::make_unique<testing::ScopedEnv>("PUBLIC", public_dir.path().c_str());
    liteparse_install::reset_status_for_tests();
    // A parser that hands back the document it was given, so that the text shows which file it read.
    const auto lit = profile_dir.path() / "lit";
    write_file(lit, "#!/bin/sh\ncat \"$2\" > \"$6\"\n");
    fs::permissions(lit, fs::perms::owner_all);
    EXPECT_TRUE(liteparse_install::write_status(liteparse_install::Installed{lit, "1.5.3"}));
  }
  ~PathGate() override {
    set_before_commit_for_tests(nullptr);
    set_committing_for_tests(nullptr);
    kit::set_clock(kit::system_clock());
    liteparse_install::reset_status_for_tests();
  }

  fs::path workspace() const { return profile_dir.path() / "Documents" / "Ostrel"; }

  tools::ToolResult call(const std::string& name, const Json& params) {
    auto tool = tools::get(*registry, name);
    EXPECT_TRUE(tool) << name;
    auto pending = std::async(std::launch::async, [tool, params] {
      return kit::run_sync([](std::shared_ptr<tools::Tool> t, Json p) -> kit::Task<tools::ToolResult> {
        tools::ToolContext ctx;
        co_return co_await t->call(p, ctx);
      }(tool, params));
    });
    // A generous limit for a loaded machine: past it the call waits on something that never comes.
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " " << params.dump() << " is still waiting";
      return std::unexpected(tools::ToolError::internal("stuck"));
    }
    return pending.get();
  }

  static std::string failure(const tools::ToolResult& r) {
    if (!r) return r.error().message();
    return r->ok ? std::string() : (r->error.empty() ? std::string("failed") : r->error);
  }

  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  testing::TempDir public_dir;
  testing::TempDir outside;
  std::unique_ptr<testing::ScopedEnv> public_env;
};

std::string png_of(std::uint8_t shade) {
  image_file::Rgba image;
  image.width = image.height = 8;
  image.px.assign(8 * 8 * 4, shade);
  auto bytes = image_file::encode_png(image);
  return std::string(bytes->begin(), bytes->end());
}

struct Row {
  std::string tool;
  std::string param;
  Use use;
  std::string ext;  // of the files the row works on
  // The call's arguments with `value` in the row's parameter; `home` is the folder the row's files are in.
  std::function<Json(const fs::path& home, const std::string& value)> args;
  bool in_screens = false;  // its files must lie in the screenshots folder
  bool by_name = false;     // the value is a name below the workspace, not a full path
};

Json with(Json base, const std::string& key, const std::string& value) {
  base[key] = value;
  return base;
}

Json wait_for_file(const fs::path&, const std::string& v) {
  return Json{{"predicates", Json::array({Json{{"for", "file"}, {"value", v}}})}, {"timeout_ms", 100}};
}

std::vector<Row> rows() {
  auto plain = [](const char* key) {
    return [key](const fs::path&, const std::string& v) { return Json{{key, v}}; };
  };
  auto locate = [](const fs::path&, const std::string& v) { return Json{{"query", "the dot"}, {"image_path", v}}; };
  auto content = [](const fs::path&, const std::string& v) { return Json{{"name", v}, {"content", "x"}}; };
  const Json box{{"x", 1}, {"y", 1}, {"width", 2}, {"height", 2}};
  return {
      {"file.read", "name", Use::Read, ".txt", plain("name"), false, true},
      {"file.open", "name", Use::Read, ".txt", plain("name"), false, true},
      {"file.write", "name", Use::Write, ".txt", content, false, true},
      {"file.append", "name", Use::Write, ".txt", content, false, true},
      {"file.create", "name", Use::New, ".txt", content, false, true},
      {"file.mkdir", "name", Use::New, "", plain("name"), false, true},
      {"file.delete", "name", Use::Entry, ".txt", plain("name"), false, true},
      {"file.rename", "name", Use::Entry, ".txt",
       [](const fs::path&, const std::string& v) { return Json{{"name", v}, {"newName", "renamed"}}; }, false, true},
      {"file.move", "name", Use::Entry, ".txt",
       [](const fs::path&, const std::string& v) { return Json{{"name", v}, {"targetLocationHint", "music"}}; },
       false, true},
      {"file.read", "path", Use::Read, ".txt", plain("path")},
      {"file.open", "path", Use::Read, ".txt", plain("path")},
      {"file.delete", "path", Use::Entry, ".txt", plain("path")},
      {"file.rename", "path", Use::Entry, ".txt",
       [](const fs::path&, const std::string& v) { return Json{{"path", v}, {"newName", "renamed"}}; }},
      {"file.move", "path", Use::Entry, ".txt",
       [](const fs::path&, const std::string& v) { return Json{{"path", v}, {"targetLocationHint", "music"}}; }},
      {"file.move", "targetPath", Use::Folder, "",
       [](const fs::path& home, const std::string& v) {
         return Json{{"path", (home / "mine.txt").string()}, {"targetPath", v}};
       }},
      {"image.crop", "path", Use::Read, ".png",
       [box](const fs::path& home, const std::string& v) {
         return with(with(box, "path", v), "out_path", (home / "crop-out.png").string());
       }},
      {"image.crop", "out_path", Use::Write, ".png",
       [box](const fs::path& home, const std::string& v) {
         return with(with(box, "path", (home / "mine.png").string()), "out_path", v);
       }},
      {"image.annotate", "path", Use::Read, ".png",
       [](const fs::path& home, const std::string& v) {
         return Json{{"path", v}, {"x", 1}, {"y", 1}, {"out_path", (home / "marked-out.png").string()}};
       }},
      {"image.annotate", "out_path", Use::Write, ".png",
       [](const fs::path& home, const std::string& v) {
         return Json{{"path", (home / "mine.png").string()}, {"x", 1}, {"y", 1}, {"out_path", v}};
       }},
      {"vision.find", "image_path", Use::Read, ".png", locate},
      {"vision.locate", "image_path", Use::Read, ".png", locate},
      {"vision.locate_points", "image_path", Use::Read, ".png", locate},
      {"screen.ocr", "path", Use::Read, ".png", plain("path"), true},
      {"doc.parse", "path", Use::Read, ".pdf", plain("path")},
      // Needs a page in a browser before it writes; its gate is tried with one in the browser's own tests.
      {"browser.save_image", "out_path", Use::Write, ".png", nullptr},
      {"flow.wait", "value", Use::Exists, ".txt",
       [](const fs::path&, const std::string& v) { return Json{{"for", "file"}, {"value", v}, {"timeout_ms", 100}}; }},
      {"flow.wait.any", "predicates[].value", Use::Exists, ".txt", wait_for_file},
      {"flow.wait.all", "predicates[].value", Use::Exists, ".txt", wait_for_file},
  };
}

// The catalogue declares which parameters are paths; the table tries each of them. A string parameter whose
// name says it is a path, or a file name that a location hint places, must be among the declared ones, and
// every declared one must be a string parameter of a registered tool.
TEST_F(PathGate, TheTableListsEveryPathParameterTheCatalogueDeclares) {
  std::set<std::pair<std::string, std::string>> declared, listed, named;
  for (const auto& p : catalogue::path_parameters()) declared.emplace(p.tool, p.parameter);
  for (const auto& row : rows()) listed.emplace(row.tool, row.param);
  EXPECT_EQ(declared, listed) << "a tool that takes a path needs a row in this table, and goes through the gate";

  std::map<std::string, Json> schemas;
  for (const auto& spec : tools::list_specs(*registry)) {
    schemas[spec.name] = spec.parameters;
    const auto& props = spec.parameters.value("properties", Json::object());
    for (const auto& [key, prop] : props.items()) {
      std::string lower = key;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool placed_name = key == "name" && props.contains("locationHint");
      if ((lower.find("path") != std::string::npos || placed_name) && prop.value("type", "") == "string")
        named.emplace(spec.name, key);
    }
  }
  for (const auto& n : named) EXPECT_TRUE(declared.contains(n)) << n.first << " " << n.second << " is not declared";
  for (const auto& p : catalogue::path_parameters()) {
    SCOPED_TRACE(std::string(p.tool) + " " + std::string(p.parameter));
    ASSERT_TRUE(schemas.contains(std::string(p.tool)));
    Json props = schemas[std::string(p.tool)].value("properties", Json::object());
    std::string member(p.parameter);
    if (const auto at = member.find("[]."); at != std::string::npos) {
      props = props[member.substr(0, at)]["items"].value("properties", Json::object());
      member = member.substr(at + 3);
    }
    EXPECT_EQ(props[member].value("type", ""), "string");
    if (!p.when.empty()) {
      const std::string when(p.when);
      EXPECT_TRUE(props.contains(when.substr(0, when.find('='))));
    }
  }
}

// Whether a path outside the user's folders or in the program's own exists, and where a link leads, is never
// told: such a path is refused as the gate refuses it, the same whether anything stands there or not.
TEST_F(PathGate, WaitsAndTextRecognitionTellNothingOfPathsBeyondTheGate) {
  const auto settings = state_dir() / "settings.toml";
  write_file(settings, "x = 1\n");
  write_file(outside.path() / "there.txt", "OUTSIDE");
  const std::string private_text = "that path is Ostrel's private config and can't be accessed";
  auto shown = [](const tools::ToolResult& r, const fs::path& p) {
    auto text = failure(r);
    for (std::size_t at; (at = text.find(p.string())) != std::string::npos;) text.replace(at, p.string().size(), "<path>");
    return text;
  };
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::function<Json(const fs::path&)>>>{
           {"flow.wait", [](const fs::path& p) { return Json{{"for", "file"}, {"value", p.string()}, {"timeout_ms", 100}}; }},
           {"flow.wait.any", [](const fs::path& p) { return wait_for_file({}, p.string()); }},
           {"flow.wait.all", [](const fs::path& p) { return wait_for_file({}, p.string()); }},
       }) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(failure(call(tool, args(settings))), private_text);
    EXPECT_EQ(failure(call(tool, args(state_dir() / "missing.toml"))), private_text);
    const auto there = call(tool, args(outside.path() / "there.txt"));
    EXPECT_NE(failure(there).find("outside your user folders"), std::string::npos) << failure(there);
    EXPECT_EQ(shown(there, outside.path() / "there.txt"), shown(call(tool, args(outside.path() / "none.txt")), outside.path() / "none.txt"));
  }

  // Text recognition reads only the screens folder: the private file, a file outside and a link in the folder
  // that leads out are all refused alike, and the answer names only the path given.
  const auto screens = state_dir() / "screens";
  write_file(screens / "1.png", png_of(40));
  fs::create_symlink(outside.path() / "there.txt", screens / "away.png");
  const auto ocr = [&](const fs::path& p) { return call("screen.ocr", Json{{"path", p.string()}}); };
  const auto refused = shown(ocr(settings), settings);
  EXPECT_NE(refused.find("must live under"), std::string::npos) << refused;
  EXPECT_EQ(shown(ocr(state_dir() / "missing.toml"), state_dir() / "missing.toml"), refused);
  EXPECT_EQ(shown(ocr(outside.path() / "there.txt"), outside.path() / "there.txt"), refused);
  EXPECT_EQ(shown(ocr(outside.path() / "none.txt"), outside.path() / "none.txt"), refused);
  const auto away = failure(ocr(screens / "away.png"));
  EXPECT_EQ(away.find(outside.path().string()), std::string::npos) << away;
  EXPECT_EQ(shown(ocr(screens / "away.png"), screens / "away.png"), refused);
}

TEST_F(PathGate, EveryPathParameterRefusesPipesHardLinksNulAndRacedLinks) {
  constexpr int kRounds = 25;
  int n = 0;
  for (const auto& row : rows()) {
    if (!row.args) continue;
    SCOPED_TRACE(row.tool + " " + row.param);
    const fs::path home = (row.in_screens ? state_dir() / "screens" : workspace()) / ("gate" + std::to_string(n++));
    const fs::path away = outside.path() / ("gate" + std::to_string(n));
    const bool picture = row.ext == ".png";
    const std::string mine = picture ? png_of(40) : "inside";
    const std::string theirs = picture ? png_of(200) : "OUTSIDE";
    write_file(home / ("mine" + (row.ext.empty() ? std::string(".txt") : row.ext)), mine);
    write_file(home / "mine.png", png_of(40));
    write_file(home / "mine.txt", "inside");
    const std::string name = "item" + row.ext;
    for (int i = 0; i < kRounds; ++i) {
      write_file(home / "race" / ("r" + std::to_string(i) + row.ext), mine);
      write_file(away / ("r" + std::to_string(i) + row.ext), theirs);
    }
    write_file(away / name, theirs);
    fs::create_directory_symlink(away, home / "race_alt");
    ASSERT_EQ(::mkfifo((home / ("pipe" + row.ext)).c_str(), 0600), 0);
    fs::create_hard_link(away / name, home / ("hard" + row.ext));
    fs::create_directories(home / "race" / "sub");
    // The value that names `p`: a name below the workspace, or the full path.
    auto named = [&](const fs::path& p) { return row.by_name ? p.lexically_relative(workspace()).string() : p.string(); };

    OutsideWatch watch(away);
    // A pipe: refused at once by what it is, never waited on, no byte through it.
    auto r = call(row.tool, row.args(home, named(home / ("pipe" + row.ext))));
    if (row.use == Use::Read || row.use == Use::Write) {
      EXPECT_NE(failure(r).find("is not a regular file"), std::string::npos) << failure(r);
    } else if (row.use == Use::Folder || row.use == Use::New) {
      EXPECT_NE(failure(r), "");
    }
    // A hard link to a file outside: its content is neither read nor changed, nor its count of names.
    r = call(row.tool, row.args(home, named(home / ("hard" + row.ext))));
    if (row.use == Use::Read || row.use == Use::Write) {
      EXPECT_NE(failure(r).find("has more than one hard link"), std::string::npos) << failure(r);
    } else if (row.use == Use::Folder || row.use == Use::New) {
      EXPECT_NE(failure(r), "");
    }
    // A NUL: the system would cut the path there and act elsewhere than the path checked.
    r = call(row.tool, row.args(home, named(home / "mine") + std::string(1, '\0') + row.ext));
    EXPECT_NE(failure(r).find("NUL"), std::string::npos) << failure(r);
    EXPECT_EQ(watch.touched(), 0u) << "a file outside was reached";

    // The folder the path runs through, exchanged again and again with a link to outside.
    {
      testing::NameSwapper swapper(home / "race", home / "race_alt");
      for (int i = 0; i < kRounds; ++i) {
        // A new item is one that is not there yet.
        const std::string item = (row.use == Use::New ? "n" : "r") + std::to_string(i) + row.ext;
        const auto value = named(row.use == Use::Folder ? home / "race" / "sub" : home / "race" / item);
        if (row.use == Use::Folder) write_file(home / "mine.txt", "inside");
        r = call(row.tool, row.args(home, value));
        if (r && r->ok) {
          EXPECT_EQ(r->data.dump().find("OUTSIDE"), std::string::npos) << r->data.dump();
        }
      }
      EXPECT_GT(swapper.swaps(), 0u);
    }
    EXPECT_EQ(watch.touched(), 0u) << "a file outside was read, written or made";
    // What the shell was handed to open or recycle, where it stood when the shell took it.
    for (const auto& req : desktop->shell->requests())
      EXPECT_FALSE(req.item.string().starts_with(outside.path().string())) << req.item;
    // Read only now: the watch would count this test's own reads.
    EXPECT_EQ(read_file(away / name), theirs);
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(read_file(away / ("r" + std::to_string(i) + row.ext)), theirs);
    std::size_t items = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(away)) ++items;
    EXPECT_EQ(items, static_cast<std::size_t>(kRounds) + 1) << "nothing was made outside";
  }
}

// The files below `root` with their content, and the folders, without following links.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_symlink() ? "<link>" : e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return out;
}

// A call cut off by its time limit has no further effect. Each tool that changes a user's file or hands it to
// the shell is held just before its effect until the model has been told that the call timed out: the effect is
// then refused, nothing is left behind, and the next call works.
TEST_F(PathGate, ACallCutOffByItsTimeLimitChangesNoFile) {
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  world_model::WorldModel world;
  auto dispatch = [&](const std::string& name, const Json& args) {
    return kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, name, args.dump()));
  };
  const auto pic = (workspace() / "pic.png").string();
  struct Case {
    std::string tool;
    Json args;
  } cases[] = {
      {"file.write", {{"name", "a.txt"}, {"content", "new"}, {"confirmed", true}}},
      {"file.append", {{"name", "a.txt"}, {"content", "more"}}},
      {"file.create", {{"name", "new.txt"}, {"content", "x"}}},
      {"file.mkdir", {{"name", "made"}}},
      {"file.rename", {{"name", "a.txt"}, {"newName", "b"}}},
      {"file.move", {{"name", "a.txt"}, {"targetLocationHint", "music"}}},
      {"image.crop", {{"path", pic}, {"x", 0}, {"y", 0}, {"width", 2}, {"height", 2}}},
      {"image.annotate", {{"path", pic}, {"x", 1}, {"y", 1}, {"radius", 3}}},
      {"file.delete", {{"name", "a.txt"}, {"confirmed", true}}},
      {"file.open", {{"name", "a.txt"}}},
  };
  // The user's folders the cases touch, and what the shell was handed.
  auto seen = [&] {
    auto out = files_below(profile_dir.path() / "Documents");
    for (auto& [name, content] : files_below(profile_dir.path() / "Music")) out["Music/" + name] = content;
    out["<shell>"] = std::to_string(desktop->shell->requests().size());
    return out;
  };
  const auto limit = std::chrono::milliseconds(realtime_cog::kDefaultTimeLimitMs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    fs::remove_all(profile_dir.path() / "Documents");
    fs::remove_all(profile_dir.path() / "Music");
    write_file(workspace() / "a.txt", "a");
    write_file(pic, png_of(40));
    // The confirmation box of a risky tool, each time it asks.
    desktop->dialogs->script({platform::BoxAnswer::Yes, platform::BoxAnswer::Yes, platform::BoxAnswer::Yes});
    const auto before = seen();
    const auto refused = refused_commits_for_tests();
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> held{false};
    set_before_commit_for_tests([&entered, &held, released] {
      if (held.exchange(true)) return;
      entered.set_value();
      released.wait();
    });
    auto pending = std::async(std::launch::async, [&] { return dispatch(c.tool, c.args); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(limit); }));
    clock->advance(limit);
    EXPECT_EQ(pending.get().error, "tool " + c.tool + " timed out after 5s");
    set_before_commit_for_tests(nullptr);
    release.set_value();
    // The held job goes on, finds its call over, and leaves everything as it was.
    ASSERT_TRUE(testing::eventually([&] { return refused_commits_for_tests() > refused; }));
    ASSERT_TRUE(testing::eventually([&] { return seen() == before; }));
    EXPECT_EQ(seen(), before);

    auto next = dispatch(c.tool, c.args);
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_NE(seen(), before);

    // The limit passes once the effect is decided: the call answers with its effect, which a retry would
    // otherwise make twice.
    fs::remove_all(profile_dir.path() / "Documents");
    fs::remove_all(profile_dir.path() / "Music");
    write_file(workspace() / "a.txt", "a");
    write_file(pic, png_of(40));
    std::atomic<bool> passed{false};
    set_committing_for_tests([&] {
      if (!passed.exchange(true)) clock->advance(limit);
    });
    auto late = dispatch(c.tool, c.args);
    set_committing_for_tests(nullptr);
    EXPECT_TRUE(passed);
    EXPECT_TRUE(late.ok) << late.error;
    EXPECT_NE(seen(), before);
  }
}

// A name longer than the file system takes is refused for what it is by the tools beyond the file tools too,
// not as a path outside the user's folders.
TEST_F(PathGate, ANameTooLongForTheFileSystemSaysSo) {
  fs::create_directories(workspace());
  const std::string stem = workspace().string() + "/" + std::string(252, 'n');
  const struct {
    const char* tool;
    Json args;
  } cases[] = {
      {"doc.parse", {{"path", stem + ".pdf"}}},
      {"image.annotate", {{"path", stem + ".png"}, {"x", 1}, {"y", 1}, {"radius", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto text = failure(call(c.tool, c.args));
    EXPECT_NE(text.find("a name in that path is too long for the file system: " + stem), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace ostrel::actuator::files
