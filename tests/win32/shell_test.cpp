#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"
#include "platform/win32/apartment.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/second_process.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

struct ShellCom {
  ShellCom() { ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ShellCom() { ::CoUninitialize(); }
};

std::wstring shell_name_of(IShellFolder* folder, PCUITEMID_CHILD item, SHGDNF how) {
  STRRET ret{};
  if (FAILED(folder->GetDisplayNameOf(item, how, &ret))) return {};
  switch (ret.uType) {
    case STRRET_WSTR: {
      std::wstring out(ret.pOleStr);
      ::CoTaskMemFree(ret.pOleStr);
      return out;
    }
    case STRRET_CSTR: {
      const std::string narrow(ret.cStr);
      return std::wstring(narrow.begin(), narrow.end());
    }
    case STRRET_OFFSET: {
      const std::string narrow(reinterpret_cast<const char*>(item) + ret.uOffset);
      return std::wstring(narrow.begin(), narrow.end());
    }
    default: return {};
  }
}

// The Recycle Bin's "Restore" on the item recycled under `name`: the shell puts it back where it stood. False
// (with the reason) when the bin cannot be read, holds no such item or offers no restore.
bool restore_from_bin(const std::wstring& name, std::string& why) {
  IShellFolder* desktop = nullptr;
  if (FAILED(::SHGetDesktopFolder(&desktop))) {
    why = "no desktop folder";
    return false;
  }
  PIDLIST_ABSOLUTE bin_id = nullptr;
  HRESULT hr = ::SHGetSpecialFolderLocation(nullptr, CSIDL_BITBUCKET, &bin_id);
  IShellFolder* bin = nullptr;
  if (SUCCEEDED(hr)) hr = desktop->BindToObject(bin_id, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&bin));
  desktop->Release();
  if (bin_id) ::CoTaskMemFree(bin_id);
  if (FAILED(hr) || !bin) {
    why = "the shell has no Recycle Bin folder";
    return false;
  }
  IEnumIDList* items = nullptr;
  PITEMID_CHILD found = nullptr;
  if (bin->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN, &items) == S_OK && items) {
    PITEMID_CHILD item = nullptr;
    while (!found && items->Next(1, &item, nullptr) == S_OK) {
      if (fs::path(shell_name_of(bin, item, SHGDN_INFOLDER)).filename() == name) found = item;
      else ::CoTaskMemFree(item);
    }
    items->Release();
  }
  bool restored = false;
  if (!found) {
    why = "the Recycle Bin does not list the item";
  } else {
    IContextMenu* menu = nullptr;
    PCUITEMID_CHILD one[] = {found};
    if (SUCCEEDED(bin->GetUIObjectOf(nullptr, 1, one, IID_IContextMenu, nullptr, reinterpret_cast<void**>(&menu)))) {
      HMENU popup = ::CreatePopupMenu();
      constexpr UINT kFirst = 1;
      if (popup && SUCCEEDED(menu->QueryContextMenu(popup, 0, kFirst, 0x7FFF, CMF_NORMAL))) {
        // The restore command: the verb "undelete" where the shell names it, else the item called Restore.
        for (int i = 0, n = ::GetMenuItemCount(popup); i < n && !restored; ++i) {
          const UINT id = ::GetMenuItemID(popup, i);
          if (id == static_cast<UINT>(-1) || id < kFirst) continue;
          wchar_t verb[64] = {};
          const bool by_verb = SUCCEEDED(menu->GetCommandString(id - kFirst, GCS_VERBW, nullptr,
                                                                reinterpret_cast<char*>(verb), 64)) &&
                               std::wstring(verb) == L"undelete";
          wchar_t text[64] = {};
          ::GetMenuStringW(popup, i, text, 64, MF_BYPOSITION);
          std::wstring label(text);
          std::erase(label, L'&');
          if (!by_verb && label != L"Restore") continue;
          CMINVOKECOMMANDINFO invoke{};
          invoke.cbSize = sizeof invoke;
          invoke.lpVerb = MAKEINTRESOURCEA(id - kFirst);
          invoke.nShow = SW_HIDE;
          invoke.fMask = CMIC_MASK_FLAG_NO_UI;
          restored = SUCCEEDED(menu->InvokeCommand(&invoke));
        }
      }
      if (popup) ::DestroyMenu(popup);
      menu->Release();
    }
    if (!restored) why = "the Recycle Bin offers no restore of the item";
    ::CoTaskMemFree(found);
  }
  bin->Release();
  return restored;
}

TEST(ShellTest, RecycledFileLandsInTheBinAndComesBack) {
  ShellCom com;
  auto shell = win32::make_shell();
  const auto dir = fs::temp_directory_path() / ("ostrel-shell-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  const std::wstring name = L"ostrel-recycled-" + std::to_wstring(::GetTickCount64()) + L".txt";
  const auto item = dir / name;
  std::ofstream(item) << "keep me";
  ASSERT_EQ(shell->recycle(item).outcome, Recycling::Outcome::Recycled);
  EXPECT_FALSE(fs::exists(item));
  // Nothing at the path: the shell's failure.
  EXPECT_EQ(shell->recycle(item).outcome, Recycling::Outcome::Failed);

  // Undo: the shell restores the item from the bin to where it stood.
  std::string why;
  if (!restore_from_bin(name, why)) {
    fs::remove_all(dir);
    OSTREL_WINE_GAP("the recycled file cannot be restored from the bin: " << why);
  }
  std::ifstream in(item);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
  in.close();
  fs::remove_all(dir);
}

std::string outcome_name(Recycling::Outcome o) {
  switch (o) {
    case Recycling::Outcome::Recycled: return "recycled";
    case Recycling::Outcome::Refused: return "refused";
    case Recycling::Outcome::Destroyed: return "destroyed";
    case Recycling::Outcome::Aborted: return "aborted";
    case Recycling::Outcome::Failed: return "failed";
  }
  return "unknown";
}

// The second process: hands the item its third argument names to the Recycle Bin and answers what became of it.
[[maybe_unused]] const bool kRecycleRole = [] {
  auto args = testing::win32::role_arguments(L"recycle");
  if (!args) return false;
  if (args->size() < 3) ::ExitProcess(2);
  const auto done = win32::make_shell()->recycle(fs::path((*args)[2]));
  testing::win32::answer_role(*args, outcome_name(done.outcome) + " " + std::to_string(done.code));
}();

// What the bin cannot take is never destroyed instead: it stays where it is and the answer says so. On Windows
// the item lies in OSTREL_NO_BIN_DIR, a folder on a volume without a Recycle Bin (a network share); under Wine
// the shell of a process whose Recycle Bin cannot be made (its XDG_DATA_HOME names a regular file) is asked.
TEST(ShellTest, AnItemTheBinCannotTakeIsLeftInPlace) {
  wchar_t given[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"OSTREL_NO_BIN_DIR", given, MAX_PATH);
  const bool no_bin_dir = n > 0 && n < MAX_PATH;
  if (!no_bin_dir && !win32_test::under_wine())
    GTEST_SKIP() << "set OSTREL_NO_BIN_DIR to a folder on a volume without a Recycle Bin";
  const auto folder = no_bin_dir ? fs::path(std::wstring(given, n)) : fs::temp_directory_path();
  const auto item = folder / (L"ostrel-no-bin-" + std::to_wstring(::GetCurrentProcessId()) + L".txt");
  { std::ofstream(item) << "keep me"; }
  ASSERT_TRUE(fs::exists(item)) << item.string();
  std::string answer;
  if (no_bin_dir) {
    ShellCom com;
    const auto done = win32::make_shell()->recycle(item);
    answer = outcome_name(done.outcome) + " " + std::to_string(done.code);
  } else {
    // Drive Z: is the Unix root under Wine.
    const std::wstring blocker = testing::win32::unique_name(L"ostrel-not-a-folder");
    { std::ofstream(fs::path(L"Z:\\tmp\\" + blocker)) << "a file where the data folder should be"; }
    const auto answered = testing::win32::run_role_in_wine_process(L"XDG_DATA_HOME=/tmp/" + blocker, L"recycle",
                                                                   {item.wstring()});
    fs::remove(fs::path(L"Z:\\tmp\\" + blocker));
    ASSERT_TRUE(answered) << "no WINELOADER under Wine";
    ASSERT_TRUE(*answered) << answered->error();
    answer = **answered;
  }
  const bool stayed = fs::exists(item);
  fs::remove(item);
  EXPECT_EQ(answer, "refused 0");
  EXPECT_TRUE(stayed);
}

TEST(ShellTest, OpeningWhatIsNotThereFailsWithTheShellsCode) {
  ShellCom com;
  auto shell = win32::make_shell();
  const auto missing = fs::temp_directory_path() / "ostrel-no-such-file.ostrel-none";
  const auto code = shell->open(missing);
  EXPECT_LE(code, 32);
  EXPECT_GT(code, 0);
}

// A program started by name: the shell has finished with it when the call returns, and a name that resolves to
// nothing is the shell's code, without an error box that would hold the call.
TEST(ShellTest, ProgramsStartByNameOrFailWithTheShellsCode) {
  ShellCom com;
  auto shell = win32::make_shell();
  EXPECT_GT(shell->open_program(u"cmd.exe", u"/c exit 0"), 32);
  const auto code = shell->open_program(u"ostrel-no-such-program.exe", u"");
  EXPECT_LE(code, 32);
  EXPECT_GT(code, 0);
}

// A bare name is found where the system keeps its programs, with or without its type; a file of that name in the
// working folder, which the shell itself would try first, is never the answer.
TEST(ShellTest, ProgramsAreFoundByNameNeverInTheWorkingFolder) {
  auto shell = win32::make_shell();
  for (const char16_t* name : {u"cmd", u"CMD.EXE", u"cmd.exe"}) {
    const auto found = shell->find_program(name);
    ASSERT_TRUE(found.has_value());
    std::wstring lower(found->begin(), found->end());
    for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    EXPECT_TRUE(lower.ends_with(L"\\cmd.exe")) << std::string(lower.begin(), lower.end());
  }
  EXPECT_FALSE(shell->find_program(u"C:\\Windows\\System32\\cmd.exe").has_value());
  EXPECT_FALSE(shell->find_program(u"ostrel-no-such-program.exe").has_value());

  const auto dir = fs::temp_directory_path() / ("ostrel-shell-cwd-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  for (const char* name : {"ostrel-planted.exe", "ostrel-planted.pif", "ostrel-planted.com"})
    std::ofstream(dir / name) << "MZ";
  wchar_t before[MAX_PATH + 1] = {};
  ::GetCurrentDirectoryW(MAX_PATH + 1, before);
  ::SetCurrentDirectoryW(dir.c_str());
  std::vector<std::u16string> found;
  for (const char16_t* name : {u"ostrel-planted.exe", u"ostrel-planted.pif", u"ostrel-planted.com", u"ostrel-planted"})
    if (auto f = shell->find_program(name)) found.push_back(*f);
  ::SetCurrentDirectoryW(before);
  fs::remove_all(dir);
  EXPECT_TRUE(found.empty());
}

// The system's own list of the types whose opening runs code, which a type the program's list lacks is asked
// against: the programs, scripts and shortcuts are on it, a document is not.
TEST(ShellTest, TheSystemCountsTypesThatRunCode) {
  auto shell = win32::make_shell();
  for (const char* document : {".txt", ".TXT", ".ostrel-none", ".", "", "\xff"}) {
    SCOPED_TRACE(document);
    EXPECT_FALSE(shell->counts_as_program(document));
  }
  const std::vector<std::string> runners = {".exe", ".EXE", ".pif", ".scr", ".bat", ".cmd", ".com", ".hta", ".scf"};
  std::vector<std::string> counted;
  for (const auto& r : runners)
    if (shell->counts_as_program(r)) counted.push_back(r);
  if (counted.empty()) OSTREL_WINE_GAP("AssocIsDangerous counts no type as running code, .exe and .pif included");
  EXPECT_EQ(counted, runners);
}

// Every shell call runs in a single-threaded apartment, whatever the calling thread's (a pool thread that UI
// Automation joined to the multithreaded one, one in a single-threaded apartment, one without COM); the
// caller's own apartment is as it was afterwards, and an exception of the call reaches the caller.
TEST(ShellTest, ShellCallsRunInASingleThreadedApartmentWhateverTheCallers) {
  struct Case {
    const char* caller;
    std::optional<DWORD> model;  // none: the caller has no COM
  } cases[] = {
      {"multithreaded", COINIT_MULTITHREADED},
      {"single-threaded", COINIT_APARTMENTTHREADED},
      {"without COM", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    HRESULT ran = E_FAIL, seen = E_FAIL, caller_before = E_FAIL, caller_after = E_FAIL, left = E_FAIL;
    APTTYPE inside = APTTYPE_CURRENT, before = APTTYPE_CURRENT, after = APTTYPE_CURRENT;
    bool thrown = false;
    std::thread([&] {
      APTTYPEQUALIFIER qualifier{};
      const HRESULT joined = c.model ? ::CoInitializeEx(nullptr, *c.model) : S_FALSE;
      if (c.model) caller_before = ::CoGetApartmentType(&before, &qualifier);
      ran = win32::in_single_threaded_apartment([&] { seen = ::CoGetApartmentType(&inside, &qualifier); });
      try {
        (void)win32::in_single_threaded_apartment([] { throw std::runtime_error("the call's own failure"); });
      } catch (const std::runtime_error&) {
        thrown = true;
      }
      if (c.model) {
        caller_after = ::CoGetApartmentType(&after, &qualifier);
      } else {
        // A thread left without an apartment of its own takes either kind now.
        left = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(left)) ::CoUninitialize();
      }
      if (c.model && SUCCEEDED(joined)) ::CoUninitialize();
    }).join();
    EXPECT_EQ(ran, S_OK);
    ASSERT_EQ(seen, S_OK);
    EXPECT_TRUE(inside == APTTYPE_STA || inside == APTTYPE_MAINSTA) << "apartment type " << inside;
    EXPECT_TRUE(thrown);
    if (c.model) {
      ASSERT_EQ(caller_before, S_OK);
      ASSERT_EQ(caller_after, S_OK);
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(left, S_OK);
    }
  }
}

// From a thread of the multithreaded apartment the shell's verbs still do their work.
TEST(ShellTest, ShellVerbsWorkFromTheMultithreadedApartment) {
  const auto dir = fs::temp_directory_path() / ("ostrel-shell-mta-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  const auto item = dir / (L"ostrel-recycled-mta-" + std::to_wstring(::GetTickCount64()) + L".txt");
  { std::ofstream(item) << "to the bin"; }
  std::intptr_t started = 0, missing = 0;
  Recycling recycled;
  std::thread([&] {
    const HRESULT joined = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto shell = win32::make_shell();
    started = shell->open_program(u"cmd.exe", u"/c exit 0");
    missing = shell->open(dir / L"ostrel-no-such-file.ostrel-none");
    recycled = shell->recycle(item);
    if (SUCCEEDED(joined)) ::CoUninitialize();
  }).join();
  const bool stayed = fs::exists(item);
  fs::remove_all(dir);
  EXPECT_GT(started, 32);
  EXPECT_GT(missing, 0);
  EXPECT_LE(missing, 32);
  EXPECT_EQ(outcome_name(recycled.outcome), "recycled");
  EXPECT_FALSE(stayed);
}

}  // namespace
}  // namespace ostrel::platform
