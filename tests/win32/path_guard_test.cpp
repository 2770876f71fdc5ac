#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/kit/async.hpp"
#include "core/permissions.hpp"
#include "core/tools/registry.hpp"
#include "core/world_model/world_model.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/tools/files/doc.hpp"
#include "daemon/tools/files/files.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "platform/files.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::actuator::files {
namespace {

const std::string kPrivate = "that path is Ostrel's private config and can't be accessed";
std::string outside_text(const std::string& p) {
  return "path is outside your user folders, which Ostrel won't touch: " + p;
}

void guard_env(const char* name, const fs::path& value) {
  ::_wputenv_s(std::wstring(name, name + std::strlen(name)).c_str(), value.c_str());
}

// The variable's value now, to put back after the test (the tests after it read the real profile).
std::wstring env_now(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v ? v : L"";
}

// A junction (a mount point) at `at` leading to the folder `to`.
bool make_junction(const fs::path& at, const fs::path& to) {
  if (!::CreateDirectoryW(at.c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring target = L"\\??\\" + to.native();
  const std::wstring shown = to.native();
  const USHORT target_bytes = static_cast<USHORT>(target.size() * sizeof(wchar_t));
  const USHORT shown_bytes = static_cast<USHORT>(shown.size() * sizeof(wchar_t));
  // The mount-point reparse data: tag, sizes, then the two names, each ended by a NUL.
  std::vector<unsigned char> buf(8 + 8 + target_bytes + 2 + shown_bytes + 2, 0);
  auto put16 = [&](std::size_t at_byte, USHORT v) { std::memcpy(buf.data() + at_byte, &v, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, static_cast<USHORT>(buf.size() - 8));
  put16(8, 0);
  put16(10, target_bytes);
  put16(12, static_cast<USHORT>(target_bytes + 2));
  put16(14, shown_bytes);
  std::memcpy(buf.data() + 16, target.data(), target_bytes);
  std::memcpy(buf.data() + 16 + target_bytes + 2, shown.data(), shown_bytes);
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                    &got, nullptr);
  ::CloseHandle(h);
  if (!ok) ::RemoveDirectoryW(at.c_str());
  return ok;
}

// A profile with Documents and .ostrel, a public folder and a folder outside both.
class PathGuardTest : public ::testing::Test {
 protected:
  PathGuardTest() {
    root = fs::temp_directory_path() / ("ostrel-guard-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(root / "me" / "Documents");
    fs::create_directories(root / "me" / ".ostrel");
    fs::create_directories(root / "Public");
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "me" / ".ostrel" / "settings.toml") << "key = 1";
    std::ofstream(root / "elsewhere" / "secret.txt") << "secret";
    root = *platform::files::canonical(root);
    profile = root / "me";
    saved_profile_ = env_now(L"USERPROFILE");
    saved_public_ = env_now(L"PUBLIC");
    guard_env("USERPROFILE", profile);
    guard_env("PUBLIC", root / "Public");
  }
  ~PathGuardTest() override {
    ::_wputenv_s(L"USERPROFILE", saved_profile_.c_str());
    ::_wputenv_s(L"PUBLIC", saved_public_.c_str());
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The refusal's text, or "" when admitted.
  static std::string verdict(const std::string& path) {
    auto r = admit_path(path);
    return r ? "" : r.error().message();
  }
  fs::path root, profile;
  std::wstring saved_profile_, saved_public_;
};

TEST_F(PathGuardTest, WindowsSpellingsNeverLeadOutOrIntoTheState) {
  const std::string p = profile.string();
  const std::string drive = p.substr(0, 2);
  const std::string after_drive = p.substr(2);
  struct Case {
    std::string path;
    std::string want;
  };
  std::vector<Case> cases = {
      {p + "\\Documents\\notes.txt", ""},
      {p + "/Documents\\sub/notes.txt", ""},
      {p + "\\.ostrel\\settings.toml", kPrivate},
      {p + "\\.OSTREL\\settings.toml", kPrivate},
      {p + "\\.Ostrel\\new.toml", kPrivate},
      {p + "\\Documents\\..\\.ostrel\\settings.toml", kPrivate},
      {p + "/Documents/../.OSTREL/settings.toml", kPrivate},
      {p + "\\DOCUMENTS\\..\\.ostrel", kPrivate},
      {(root / "elsewhere" / "secret.txt").string(), outside_text((root / "elsewhere" / "secret.txt").string())},
      // Spellings Windows reads as the state folder get its text too.
      {"\\\\?\\" + p + "\\.ostrel\\settings.toml", kPrivate},
      {"\\\\?\\" + p + "\\.OSTREL\\new.toml", kPrivate},
      {p + "\\.ostrel.\\settings.toml", kPrivate},
      {p + "\\.ostrel \\settings.toml", kPrivate},
      {p + "\\.ostrel. .\\sub\\x.txt", kPrivate},
      {"\\\\.\\" + p + "\\.ostrel.\\settings.toml", kPrivate},
      {p + "\\.ostrel\\*.toml", kPrivate},
      // A name Windows never allows, in the user's folders.
      {p + "\\Documents\\*.txt", "that name is not valid on Windows: " + p + "\\Documents\\*.txt"},
      {p + "\\Documents\\new\\a|b.txt", "that name is not valid on Windows: " + p + "\\Documents\\new\\a|b.txt"},
      {p + "\\Documents\\\"x\"", "that name is not valid on Windows: " + p + "\\Documents\\\"x\""},
  };
  // A name in the user's folders that Windows reads as another file, a stream or a device: refused for that reason.
  const std::string stream = "that name holds a colon, which Windows reads as a hidden data stream of the file: ";
  const std::string dotted = "that name ends in a dot or a space, which Windows drops, so it would name a different file: ";
  const std::string device = "that name is reserved for a device on Windows: ";
  const std::string prefixed = "that path uses a Windows prefix or spelling that Ostrel does not accept; write it as a plain path: ";
  for (const auto& [spelled, reason] : std::vector<std::pair<std::string, std::string>>{
           {p + "\\.ostrel::$INDEX_ALLOCATION\\x", stream},
           {p + "\\Documents\\notes.txt:hidden", stream},
           {p + "\\Documents\\notes.txt::$DATA", stream},
           {"\\\\?\\" + p + "\\.ostrel.\\x", dotted},
           {p + "\\Documents\\notes.txt.", dotted},
           {p + "\\Documents\\notes.txt ", dotted},
           {p + "/Documents/run.bat.", dotted},
           {"\\\\.\\" + p + "\\Documents\\notes.txt.", dotted},
           {p + "\\Documents\\CON", device},
           {p + "\\Documents\\nul.txt", device},
           {p + "\\Documents\\COM1", device},
           {p + "\\Documents\\LPT1 .txt", device},
           {p + "\\Documents\\aux", device},
           {p + "\\Documents\\aux\\notes.txt", device},
           {"\\\\?\\" + p + "\\Documents\\notes.txt", prefixed},
           {"\\\\.\\" + p + "\\Documents\\notes.txt", prefixed},
           {"\\??\\" + p + "\\Documents\\notes.txt", prefixed},
           {"//?/" + p + "/Documents/notes.txt", prefixed}})
    cases.push_back({spelled, reason + spelled});
  // Each other spelling Windows reads as something else, refused as outside, however near the state it points.
  for (const std::string& spelled : std::vector<std::string>{
           (root / "elsewhere" / "*.txt").string(), (root / "elsewhere" / "notes.txt.").string(),
           (root / "elsewhere" / "CON").string(), drive + "notes.txt", drive + "Documents\\..\\.ostrel",
           after_drive + "\\.ostrel\\settings.toml", "\\\\localhost\\" + drive.substr(0, 1) + "$" + after_drive +
           "\\.ostrel\\settings.toml", "\\\\server\\share\\notes.txt", "\\\\.\\PhysicalDrive0"})
    cases.push_back({spelled, outside_text(spelled)});

  // An 8.3 short name of the state folder, where the volume keeps them.
  wchar_t short_name[MAX_PATH];
  const DWORD n = ::GetShortPathNameW((profile / ".ostrel").c_str(), short_name, MAX_PATH);
  const fs::path short_path(std::wstring(short_name, n));
  if (n > 0 && short_path.filename() != ".ostrel") {
    cases.push_back({(short_path / "settings.toml").string(), kPrivate});
  } else {
    std::cout << "[ NOTE     ] the volume keeps no 8.3 names; the short-name case is left out\n";
  }

  // Junctions and symbolic links, to the state and out of the profile.
  if (make_junction(profile / "Documents" / "junction-out", root / "elsewhere") &&
      make_junction(profile / "Documents" / "junction-state", profile / ".ostrel")) {
    const auto out = (profile / "Documents" / "junction-out" / "secret.txt").string();
    cases.push_back({out, outside_text(out)});
    cases.push_back({(profile / "Documents" / "junction-state" / "settings.toml").string(), kPrivate});
  } else {
    std::cout << "[ NOTE     ] junctions cannot be made here (error " << ::GetLastError() << "); left out\n";
  }
  // Wine's CreateSymbolicLinkW answers success without making anything, so a link counts only once it is there.
  const auto made_link = [](const fs::path& at, const fs::path& to) {
    return ::CreateSymbolicLinkW(at.c_str(), to.c_str(),
                                 SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           ::GetFileAttributesW(at.c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  if (made_link(profile / "Documents" / "link-out", root / "elsewhere") &&
      made_link(profile / "Documents" / "link-state", profile / ".ostrel")) {
    const auto out = (profile / "Documents" / "link-out" / "secret.txt").string();
    cases.push_back({out, outside_text(out)});
    cases.push_back({(profile / "Documents" / "link-state" / "settings.toml").string(), kPrivate});
  } else {
    std::cout << "[ NOTE     ] symbolic links cannot be made here; left out\n";
  }

  for (const auto& c : cases) EXPECT_EQ(verdict(c.path), c.want) << c.path;

  // Names in a keyword folder are held to the same rules.
  for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
           {"CON", device}, {"notes.txt:hidden", stream}, {"nul.txt", device}, {"notes.txt.", dotted}, {"sub\\COM1", device}}) {
    auto r = admit_name(name, "documents");
    EXPECT_FALSE(r) << name;
    if (!r) {
      EXPECT_EQ(r.error().message().rfind(reason, 0), 0u) << name << ": " << r.error().message();
    }
  }
  EXPECT_TRUE(admit_name("notes.txt", "documents"));
}

// The tools answer such a spelling with its reason, not as a path outside the user's folders.
TEST_F(PathGuardTest, TheToolsGiveTheReasonForAWindowsSpelling) {
  auto registry = tools::ToolRegistry::make();
  register_tools(*registry);
  tools::ToolSpec spec;
  spec.name = "doc.parse";
  tools::register_(*registry, doc::make_doc_parse(std::move(spec)));
  const auto call = [&](const std::string& name, const std::string& path) {
    auto tool = tools::get(*registry, name);
    EXPECT_TRUE(tool) << name;
    auto r = kit::run_sync([](std::shared_ptr<tools::Tool> t, tools::Json p) -> kit::Task<tools::ToolResult> {
      tools::ToolContext ctx;
      co_return co_await t->call(p, ctx);
    }(tool, tools::Json{{"path", path}}));
    EXPECT_FALSE(r && r->ok) << name << " " << path;
    return r ? r->error : r.error().message();
  };
  const std::string dotted = "that name ends in a dot or a space, which Windows drops, so it would name a different file: ";
  const std::string stream = "that name holds a colon, which Windows reads as a hidden data stream of the file: ";
  const std::string device = "that name is reserved for a device on Windows: ";
  const std::string docs = (profile / "Documents").string();
  struct Case {
    std::string tool, path, want;
  };
  for (const auto& c : std::vector<Case>{
           {"doc.parse", "~/Documents/run.bat.", dotted + docs + "/run.bat."},
           {"doc.parse", docs + "\\report.pdf:hidden", stream + docs + "\\report.pdf:hidden"},
           {"doc.parse", docs + "\\nul.pdf", device + docs + "\\nul.pdf"},
           {"file.read", docs + "\\run.bat.", dotted + docs + "\\run.bat."},
           {"file.read", docs + "\\notes.txt:hidden", stream + docs + "\\notes.txt:hidden"},
           {"file.read", docs + "\\CON", device + docs + "\\CON"}})
    EXPECT_EQ(call(c.tool, c.path), c.want) << c.tool << " " << c.path;
}

// NTFS takes any UTF-16 in a name, a lone surrogate too: such a name is listed as text, with one U+FFFD for the
// surrogate and no display name, and the answer can be written. That text names no file: a call with it is
// refused as not found, and no other file is acted on.
TEST_F(PathGuardTest, ANameWithALoneSurrogateIsListedAsText) {
  permissions::table().replace({});
  auto registry = tools::ToolRegistry::make();
  register_tools(*registry);
  const fs::path docs = profile / "Documents";
  const fs::path odd = docs / (L"caf" + std::wstring(1, wchar_t(0xD800)) + L".txt");
  HANDLE h = ::CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    OSTREL_WINE_GAP("a name with a lone surrogate cannot be made (error " << ::GetLastError()
                                                                          << "): Wine keeps names as UTF-8");
  }
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, "au lait", 7, &written, nullptr));
  ::CloseHandle(h);
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((docs / L"caf*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  ::FindClose(search);
  if (std::wstring(found.cFileName) != odd.filename().native())
    OSTREL_WINE_GAP("a lone surrogate in a file name does not come back from the folder as it was written: Wine keeps "
                    "names as UTF-8, where a lone surrogate has no form");

  world_model::WorldModel world;
  const std::string shown = docs.string() + "\\caf\uFFFD.txt";
  const tools::Json args{{"dirHint", "documents"}};
  auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "file.list", args.dump()));
  ASSERT_TRUE(env.ok) << env.error;
  ASSERT_TRUE(env.data);
  std::string text;
  EXPECT_NO_THROW(text = realtime_cog::envelope_to_json(env).dump());
  std::vector<tools::Json> listed;
  for (const auto& e : (*env.data)["entries"])
    if (e["path"].get<std::string>().starts_with(docs.string() + "\\caf")) listed.push_back(e);
  ASSERT_EQ(listed.size(), 1u) << text;
  EXPECT_EQ(listed[0]["path"], shown) << "one replacement character for the one lone surrogate";
  EXPECT_EQ(listed[0]["name"], "") << "no text names it";

  struct Case {
    const char* tool;
    tools::Json args;
  };
  const Case cases[] = {
      {"file.read", {{"path", shown}}},
      {"file.rename", {{"path", shown}, {"newName", "x.txt"}}},
      {"file.move", {{"path", shown}, {"targetLocationHint", "downloads"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto refused = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, c.tool, c.args.dump()));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "file not found: " + shown);
    EXPECT_NO_THROW((void)realtime_cog::envelope_to_json(refused).dump());
  }
  EXPECT_FALSE(fs::exists(docs / "x.txt"));
  EXPECT_FALSE(fs::exists(profile / "Downloads"));
  std::ifstream in(odd, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "au lait");
}

// Before the state folder exists, a spelling of it in another case is still the state folder to Windows.
TEST_F(PathGuardTest, TheStateFolderInAnyCaseBeforeItExists) {
  fs::remove_all(profile / ".ostrel");
  const std::string p = profile.string();
  for (const std::string& path : {p + "\\.OSTREL\\x", p + "\\.Ostrel\\new.toml", p + "\\.OSTREL\\sub\\x.txt",
                                  p + "\\Documents\\..\\.oStReL\\x", p + "\\.OSTREL"})
    EXPECT_EQ(verdict(path), kPrivate) << path;
  EXPECT_EQ(verdict(p + "\\.OSTREL2\\x"), "");
  // The profile's own folders match in any case as well.
  std::string upper = p;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verdict(upper + "\\DOCUMENTS\\NEW.TXT"), "");
  EXPECT_EQ(verdict(upper + "\\.OSTREL\\x"), kPrivate);
}

}  // namespace
}  // namespace ostrel::actuator::files
