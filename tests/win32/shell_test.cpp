#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "platform/win32/factories.hpp"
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

// A folder on a volume whose Recycle Bin cannot take an item: OSTREL_NO_BIN_DIR when set (a network share on
// Windows); under Wine a Unix folder on another file system than the home folder's trash.
std::optional<fs::path> folder_without_bin() {
  wchar_t given[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"OSTREL_NO_BIN_DIR", given, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return fs::path(std::wstring(given, n));
  if (win32_test::under_wine()) return fs::path(L"Z:\\dev\\shm");
  return std::nullopt;
}

// What the bin cannot take is never destroyed instead: it stays where it is and the answer says so.
TEST(ShellTest, AnItemTheBinCannotTakeIsLeftInPlace) {
  ShellCom com;
  auto shell = win32::make_shell();
  const auto folder = folder_without_bin();
  if (!folder) GTEST_SKIP() << "set OSTREL_NO_BIN_DIR to a folder on a volume without a Recycle Bin";
  const auto item = *folder / (L"ostrel-no-bin-" + std::to_wstring(::GetCurrentProcessId()) + L".txt");
  { std::ofstream(item) << "keep me"; }
  ASSERT_TRUE(fs::exists(item)) << item.string();
  const auto done = shell->recycle(item);
  const bool stayed = fs::exists(item);
  fs::remove(item);
  if (done.outcome == Recycling::Outcome::Recycled && ::GetEnvironmentVariableW(L"OSTREL_NO_BIN_DIR", nullptr, 0) == 0)
    OSTREL_WINE_GAP("this Wine's Recycle Bin took the item from another Unix file system: no folder lacks a bin");
  EXPECT_EQ(done.outcome, Recycling::Outcome::Refused) << static_cast<int>(done.outcome) << " " << done.code;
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

}  // namespace
}  // namespace ostrel::platform
