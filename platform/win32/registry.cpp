#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/registry.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {

namespace {

// The predefined keys are sign-extended on 64-bit Windows: 0x80000001 names HKEY_CURRENT_USER only as
// 0xFFFFFFFF80000001.
HKEY as_key(std::uint64_t key) {
  if (key == kHkeyCurrentUser) return HKEY_CURRENT_USER;
  if (key == kHkeyLocalMachine) return HKEY_LOCAL_MACHINE;
  return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(key));
}

const wchar_t* reg_text(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

class WinRegistry : public Registry {
 public:
  std::expected<std::uint64_t, std::uint32_t> open_key(std::uint64_t parent, const std::u16string& path) override {
    HKEY key = nullptr;
    const LSTATUS status = ::RegOpenKeyExW(as_key(parent), reg_text(path), 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
  }

  std::expected<std::u16string, std::uint32_t> enum_key(std::uint64_t key, std::uint32_t index,
                                                        std::size_t capacity) override {
    std::vector<wchar_t> name(std::max<std::size_t>(capacity, 1));
    DWORD size = static_cast<DWORD>(capacity);
    const LSTATUS status =
        ::RegEnumKeyExW(as_key(key), index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
    return std::u16string(reinterpret_cast<const char16_t*>(name.data()), size);
  }

  std::expected<std::uint32_t, std::uint32_t> value_size(std::uint64_t key, const std::u16string& name) override {
    DWORD size = 0;
    const LSTATUS status = ::RegQueryValueExW(as_key(key), reg_text(name), nullptr, nullptr, nullptr, &size);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
    return size;
  }

  std::expected<std::vector<std::uint8_t>, std::uint32_t> read_value(std::uint64_t key, const std::u16string& name,
                                                                    std::uint32_t capacity) override {
    std::vector<std::uint8_t> bytes(std::max<std::uint32_t>(capacity, 1));
    DWORD size = capacity;
    const LSTATUS status = ::RegQueryValueExW(as_key(key), reg_text(name), nullptr, nullptr, bytes.data(), &size);
    if (status != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(status));
    bytes.resize(size);
    return bytes;
  }

  void close_key(std::uint64_t key) override {
    // The predefined keys are not the caller's to close.
    if (key == kHkeyCurrentUser || key == kHkeyLocalMachine) return;
    ::RegCloseKey(as_key(key));
  }
};

}  // namespace

namespace win32 {
std::shared_ptr<Registry> make_registry() { return std::make_shared<WinRegistry>(); }
}  // namespace win32

}  // namespace ostrel::platform
