#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <utility>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform::files {
namespace {

namespace fs = std::filesystem;

// Wine names itself through ntdll; Windows has no such export.
bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string files_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void files_write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A fresh folder under the temporary folder, removed again.
class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    static int counter = 0;
    dir = fs::temp_directory_path() /
          ("ostrel-files-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++));
    fs::create_directories(dir);
    dir = *files::canonical(dir);
  }
  ~FilesTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

// The DACL of an item as (protected, the SIDs it grants to), read back from the system.
struct FilesDacl {
  bool protected_dacl = false;
  bool present = false;
  std::vector<std::string> granted;
};

std::string files_sid_text(PSID sid) {
  char name[256], domain[256];
  DWORD n = sizeof name, d = sizeof domain;
  SID_NAME_USE use;
  if (::LookupAccountSidA(nullptr, sid, name, &n, domain, &d, &use)) return std::string(domain) + "\\" + name;
  return "unknown SID";
}

FilesDacl files_dacl_of(const fs::path& p) {
  FilesDacl out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
    return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.protected_dacl = (control & SE_DACL_PROTECTED) != 0;
  out.present = dacl != nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    ::GetAce(dacl, i, reinterpret_cast<void**>(&ace));
    if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE)
      out.granted.push_back(files_sid_text(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  ::LocalFree(sd);
  return out;
}

std::string files_current_user() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  char buf[512];
  DWORD size = sizeof buf;
  ::GetTokenInformation(token, TokenUser, buf, size, &size);
  ::CloseHandle(token);
  return files_sid_text(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
}

std::string files_system_account() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  ::CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &size);
  return files_sid_text(sid);
}

// Past the 260 characters of the old limit: folders, the state's writers, reads, renames and removal all work.
TEST_F(FilesTest, PathsPast260Characters) {
  if (under_wine())
    GTEST_SKIP() << "Wine 8 fails file calls past 260 characters: GetFinalPathNameByHandleW answers ERROR_MORE_DATA "
                    "whatever the buffer, and MoveFileExW fails in some prefixes";
  fs::path deep = dir;
  std::vector<fs::path> made;
  for (int i = 0; i < 8; ++i) {
    deep /= std::string(40, static_cast<char>('a' + i));
    made.push_back(deep);
  }
  ASSERT_GT(deep.native().size(), 330u);
  ASSERT_FALSE(create_private_folders(deep));
  EXPECT_TRUE(item_exists(deep).value_or(false));

  const fs::path state = deep / "state.json";
  ASSERT_TRUE(replace_owner_only(state, "one"));
  ASSERT_TRUE(replace_owner_only(state, "two"));  // renamed over the first
  EXPECT_EQ(read_all(state).value_or(""), "two");
  EXPECT_FALSE(item_exists(deep / "state.json.tmp").value_or(true));

  {
    auto log = open_owner_only(deep / "log.txt", Write::Append);
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_FALSE(log->write_all("line\n"));
  }
  ASSERT_FALSE(rename_no_replace(deep / "log.txt", deep / "moved.txt"));
  EXPECT_FALSE(item_exists(deep / "log.txt").value_or(true));
  auto final_name = files::canonical(deep / "moved.txt");
  ASSERT_TRUE(final_name) << final_name.error().message();
  EXPECT_EQ(*final_name, deep / "moved.txt");
  auto folder = Folder::open(deep);
  ASSERT_TRUE(folder) << folder.error().message();
  auto opened = folder->open_read("moved.txt");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->read_all().value_or(""), "line\n");
  opened->close();

  EXPECT_FALSE(remove_file(deep / "moved.txt"));
  EXPECT_FALSE(remove_file(state));
  EXPECT_FALSE(item_exists(deep / "moved.txt").value_or(true));
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    EXPECT_TRUE(::RemoveDirectoryW((L"\\\\?\\" + it->native()).c_str())) << ::GetLastError();
}

TEST_F(FilesTest, MovesAndRenamesNeverReplace) {
  files_write(dir / "a.txt", "a");
  files_write(dir / "b.txt", "b");
  EXPECT_EQ(rename_no_replace(dir / "a.txt", dir / "b.txt"), std::errc::file_exists);
  EXPECT_EQ(files_read(dir / "a.txt"), "a");
  EXPECT_EQ(files_read(dir / "b.txt"), "b");
  EXPECT_FALSE(rename_no_replace(dir / "a.txt", dir / "c.txt"));
  EXPECT_EQ(files_read(dir / "c.txt"), "a");
  EXPECT_FALSE(fs::exists(dir / "a.txt"));

  // Through open folders, and copies that never replace either.
  fs::create_directories(dir / "to");
  auto here = Folder::open(dir);
  auto to = Folder::open(dir / "to");
  ASSERT_TRUE(here && to);
  files_write(dir / "to" / "c.txt", "there");
  EXPECT_EQ(here->rename_no_replace("c.txt", *to, "c.txt"), std::errc::file_exists);
  EXPECT_EQ(here->copy_exclusive("c.txt", *to, "c.txt"), std::errc::file_exists);
  EXPECT_EQ(files_read(dir / "to" / "c.txt"), "there");
  EXPECT_FALSE(here->copy_exclusive("c.txt", *to, "copy.txt"));
  EXPECT_EQ(files_read(dir / "to" / "copy.txt"), "a");
  EXPECT_FALSE(here->rename_no_replace("b.txt", *to, "b.txt"));
  EXPECT_EQ(files_read(dir / "to" / "b.txt"), "b");
  EXPECT_EQ(copy_exclusive(dir / "c.txt", dir / "to" / "copy.txt"), std::errc::file_exists);
  EXPECT_FALSE(here->remove_file("c.txt"));
  EXPECT_FALSE(fs::exists(dir / "c.txt"));
  EXPECT_EQ(here->remove_file("c.txt"), std::errc::no_such_file_or_directory);
  // A name is one component: no separators, no streams, no drives.
  for (const char* bad : {"to\\b.txt", "to/b.txt", "b.txt:stream", "..", "."})
    EXPECT_EQ(here->open_read(bad).error(), std::errc::invalid_argument) << bad;
}

TEST_F(FilesTest, ALinkMovesAsItself) {
  files_write(dir / "target.txt", "b");
  if (!::CreateSymbolicLinkW((dir / "link").c_str(), (dir / "target.txt").c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      files_read(dir / "link") != "b")
    OSTREL_WINE_GAP("symbolic links cannot be made (Wine answers success and makes none)");
  const auto moved = rename_no_replace(dir / "link", dir / "moved-link");
  EXPECT_FALSE(moved) << moved.message();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "moved-link")));
  EXPECT_EQ(files_read(dir / "target.txt"), "b");
}

TEST_F(FilesTest, ExclusiveCreateAndTheFinalPath) {
  const auto p = dir / "new.txt";
  auto first = open_owner_only(p, Write::Exclusive);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->write_all("first"));
  EXPECT_EQ(open_owner_only(p, Write::Exclusive).error(), std::errc::file_exists);
  EXPECT_EQ(open_user_file(p, UserWrite::Exclusive).error(), std::errc::file_exists);
  auto folder = Folder::open(dir);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->open_write("new.txt", UserWrite::Exclusive).error(), std::errc::file_exists);
  EXPECT_FALSE(first->close());
  EXPECT_EQ(files_read(p), "first");

  // Final paths: "." and ".." gone, the spelling the file system keeps, no \\?\ prefix.
  fs::create_directories(dir / "Sub");
  auto c = files::canonical(dir / "sub" / ".." / "NEW.TXT");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->native(), (dir / "new.txt").native());
  EXPECT_FALSE(c->native().starts_with(LR"(\\?\)"));
  EXPECT_EQ(files::canonical(dir / "missing.txt").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(Folder::open(dir / "missing").error(), std::errc::no_such_file_or_directory);
  auto made = Folder::open(dir / "made" / "deeper", true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(dir / "made" / "deeper"));
  EXPECT_EQ(made->item_path("x.txt").native(), (dir / "made" / "deeper" / "x.txt").native());

  // Writes through a folder: truncate, append, sizes and kinds.
  auto w = folder->open_write("user.txt", UserWrite::Truncate);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->write_all("12345"));
  w->close();
  auto a = folder->open_write("user.txt", UserWrite::Append);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->write_all("678"));
  EXPECT_EQ(a->size().value_or(0), 8u);
  a->close();
  EXPECT_EQ(folder->file_size("user.txt").value_or(0), 8u);
  EXPECT_EQ(folder->kind("user.txt").value_or(Kind::Other), Kind::File);
  EXPECT_EQ(folder->kind("Sub").value_or(Kind::Other), Kind::Folder);
  auto r = folder->open_read("user.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->read_all().value_or(""), "12345678");
  auto entries = folder->entries();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 4u);  // new.txt, Sub, made, user.txt, and nothing for "." or ".."
}

TEST_F(FilesTest, TheLockWaitsAtMostItsDeadlineAcrossTwoHandles) {
  const auto p = dir / "log.jsonl";
  auto one = open_owner_only(p, Write::Append);
  auto two = open_owner_only(p, Write::Append);
  ASSERT_TRUE(one && two);
  ASSERT_FALSE(one->lock(std::chrono::milliseconds(0)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(two->lock(std::chrono::milliseconds(100)), lock_timed_out());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Advisory: the other handle still writes, at the end.
  EXPECT_FALSE(one->write_all("one\n"));
  EXPECT_FALSE(two->write_all("two\n"));
  EXPECT_FALSE(one->close());
  EXPECT_FALSE(two->lock(std::chrono::seconds(30)));
  EXPECT_FALSE(two->write_all("three\n"));
  two->close();
  EXPECT_EQ(files_read(p), "one\ntwo\nthree\n");
  EXPECT_EQ(read_all(p).value_or(""), "one\ntwo\nthree\n");
}

TEST_F(FilesTest, UserFilesThatAreNotPlainFilesAreRefused) {
  files_write(dir / "one.txt", "one");
  fs::create_directories(dir / "folder");
  auto folder = Folder::open(dir);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->open_read("folder").error(), std::errc::is_a_directory);
  EXPECT_EQ(folder->open_write("folder", UserWrite::Truncate).error(), std::errc::is_a_directory);
  ASSERT_TRUE(::CreateHardLinkW((dir / "two.txt").c_str(), (dir / "one.txt").c_str(), nullptr));
  EXPECT_EQ(folder->open_read("one.txt").error(), several_hard_links());
  EXPECT_EQ(folder->open_write("two.txt", UserWrite::Truncate).error(), several_hard_links());
  EXPECT_EQ(files_read(dir / "one.txt"), "one");

  // A file moved away while open is no longer the one its old path names; a closed one is replaced whole.
  auto held = open_owner_only(dir / "state.json", Write::Replace);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->is_named(dir / "state.json"));
  ASSERT_FALSE(rename_no_replace(dir / "state.json", dir / "old.json"));
  files_write(dir / "state.json", "other");
  EXPECT_FALSE(held->is_named(dir / "state.json"));
  EXPECT_TRUE(held->is_named(dir / "old.json"));
  held->close();
  const auto replaced = replace_owner_only(dir / "state.json", "new");
  ASSERT_TRUE(replaced) << replaced.error().error.message();
  EXPECT_EQ(files_read(dir / "state.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

TEST_F(FilesTest, LinksOnTheWayAreNeverFollowed) {
  fs::create_directories(dir / "folder");
  if (!::CreateSymbolicLinkW((dir / "linked").c_str(), (dir / "folder").c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !fs::is_directory(dir / "linked"))
    OSTREL_WINE_GAP("symbolic links cannot be made (Wine answers success and makes none)");
  auto folder = Folder::open(dir);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->folder("linked").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(Folder::open(dir / "linked").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(folder->kind("linked").value_or(Kind::Other), Kind::Link);
  EXPECT_FALSE(folder->remove_file("linked"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// What the files family reported closing, in order.
std::vector<std::pair<fs::path, Closing>>& files_closings() {
  static std::vector<std::pair<fs::path, Closing>> told;
  return told;
}
void files_note_closing(const fs::path& item, Closing outcome) { files_closings().emplace_back(item, outcome); }

// An Everyone grant added to the item's DACL (inherited by what is made inside a folder), as a hand or an older
// version could have left it.
void files_open_to_everyone(const fs::path& p) {
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  EXPLICIT_ACCESSW grant{};
  grant.grfAccessPermissions = GENERIC_ALL;
  grant.grfAccessMode = SET_ACCESS;
  grant.grfInheritance = fs::is_directory(p) ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
  PACL open_acl = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &grant, nullptr, &open_acl), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(p.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    open_acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  ::LocalFree(open_acl);
  const auto opened = files_dacl_of(p);
  ASSERT_NE(std::find(opened.granted.begin(), opened.granted.end(), files_sid_text(everyone)), opened.granted.end());
}

TEST_F(FilesTest, StateIsClosedToAllButTheUserAndSystem) {
  files_closings().clear();
  set_closing_report(files_note_closing);
  struct Unset {
    ~Unset() { set_closing_report(nullptr); }
  } unset;
  const auto state = dir / ".ostrel";
  const auto me = files_current_user();
  const auto system = files_system_account();
  auto grants_only_user_and_system = [&](const fs::path& p) {
    const auto d = files_dacl_of(p);
    if (!d.present || d.granted.empty()) return false;
    return std::all_of(d.granted.begin(), d.granted.end(), [&](const auto& who) { return who == me || who == system; });
  };
  // The first start makes everything; the second finds it closed and leaves it as it is (a repair of what was
  // closed already gave Wine's Everyone entry).
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const auto made = create_private_folders(state / "logs");
    ASSERT_FALSE(made) << made.message();
    ASSERT_FALSE(create_private_folders(state));
    auto settings = open_owner_only(state / "settings.toml", Write::Replace);
    ASSERT_TRUE(settings) << settings.error().message();
    settings->close();
    auto log = open_owner_only(state / "logs" / "startup_error.log", Write::Append);
    ASSERT_TRUE(log) << log.error().message();
    log->close();
    const auto trace = replace_owner_only(state / "logs" / "trace.jsonl", "{}\n");
    ASSERT_TRUE(trace) << trace.error().error.message();
    for (const auto& p : {state, state / "logs", state / "settings.toml", state / "logs" / "startup_error.log",
                          state / "logs" / "trace.jsonl"})
      EXPECT_TRUE(grants_only_user_and_system(p)) << p.string() << " is open to others";
    EXPECT_TRUE(files_closings().empty());
  }

  // Found open to everyone: closed again when the folder is next made ready (with what inherits inside), or the
  // file next opened; read back, and the repair is told once.
  files_open_to_everyone(state);
  ASSERT_FALSE(create_private_folders(state));
  files_open_to_everyone(state / "logs" / "startup_error.log");
  auto log = open_owner_only(state / "logs" / "startup_error.log", Write::Append);
  ASSERT_TRUE(log) << log.error().message();
  log->close();
  for (const auto& p : {state, state / "logs" / "startup_error.log"}) EXPECT_TRUE(grants_only_user_and_system(p)) << p.string();
  EXPECT_EQ(files_closings(), (std::vector<std::pair<fs::path, Closing>>{
                                  {state, Closing::Closed}, {state / "logs" / "startup_error.log", Closing::Closed}}));

  // A folder made by hand, with no rights of its own (under Wine a Unix folder made 0755, which reads as an
  // Everyone grant; on Windows one that inherits its parent's list): closed at the first start, told once, and
  // found closed at every later one.
  const auto by_hand = dir / "by-hand" / ".ostrel";
  fs::create_directories(by_hand);
  ASSERT_FALSE(grants_only_user_and_system(by_hand)) << "a folder made by hand is open to others at first";
  files_closings().clear();
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    ASSERT_FALSE(create_private_folders(by_hand / "logs"));
    ASSERT_FALSE(create_private_folders(by_hand));
    EXPECT_TRUE(grants_only_user_and_system(by_hand));
    EXPECT_TRUE(grants_only_user_and_system(by_hand / "logs"));
  }
  EXPECT_EQ(files_closings(), (std::vector<std::pair<fs::path, Closing>>{{by_hand, Closing::Closed}}));
}

// A new version that takes the name of a file keeps that file's access list; one under a new name has the
// usual one.
TEST_F(FilesTest, AReplacedFileKeepsItsAccessList) {
  BYTE everyone[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof everyone;
  ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
  const auto everyone_name = files_sid_text(everyone);
  auto grants_everyone = [&](const fs::path& p) {
    const auto d = files_dacl_of(p);
    return std::find(d.granted.begin(), d.granted.end(), everyone_name) != d.granted.end();
  };
  files_write(dir / "old.png", "old");
  files_open_to_everyone(dir / "old.png");
  auto folder = Folder::open(dir);
  ASSERT_TRUE(folder) << folder.error().message();
  for (const char* name : {"old.png", "fresh.png"}) {
    SCOPED_TRACE(name);
    auto made = folder->open_write("next.tmp", UserWrite::Exclusive);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_FALSE(made->write_all("new"));
    ASSERT_FALSE(made->close());
    const auto replaced = folder->rename_replacing("next.tmp", *folder, name);
    ASSERT_FALSE(replaced) << replaced.message();
    EXPECT_EQ(files_read(dir / name), "new");
    EXPECT_FALSE(fs::exists(dir / "next.tmp"));
  }
  EXPECT_TRUE(grants_everyone(dir / "old.png")) << "the replaced file lost its access list";
  // Wine gives a new file the list its Unix mode reads as (0644: Everyone may read), where Windows would give it
  // the folder's inherited list; only Windows can show that a new name takes no one else's rights.
  if (!win32_test::under_wine()) {
    EXPECT_FALSE(grants_everyone(dir / "fresh.png")) << "a new file took rights nobody gave it";
  }
}

}  // namespace
}  // namespace ostrel::platform::files
