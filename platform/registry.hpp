#pragma once
// The registry, read only: keys, their subkeys and their values' raw bytes.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ostrel::platform {

// Predefined keys.
inline constexpr std::uint64_t kHkeyCurrentUser = 0x80000001;
inline constexpr std::uint64_t kHkeyLocalMachine = 0x80000002;
// ERROR_FILE_NOT_FOUND, ERROR_MORE_DATA, ERROR_NO_MORE_ITEMS.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;

class Registry {
 public:
  virtual ~Registry() = default;
  // RegOpenKeyExW(parent, path, KEY_READ): the open key, or the Win32 code.
  virtual std::expected<std::uint64_t, std::uint32_t> open_key(std::uint64_t parent, const std::u16string& path) = 0;
  // RegEnumKeyExW with a name buffer of `capacity` units: the subkey's name at `index`; ERROR_NO_MORE_ITEMS past
  // the last, ERROR_MORE_DATA for a name that does not fit.
  virtual std::expected<std::u16string, std::uint32_t> enum_key(std::uint64_t key, std::uint32_t index,
                                                                std::size_t capacity) = 0;
  // RegQueryValueExW without a buffer: the value's size in bytes.
  virtual std::expected<std::uint32_t, std::uint32_t> value_size(std::uint64_t key, const std::u16string& name) = 0;
  // RegQueryValueExW into a buffer of `capacity` bytes: the bytes written; ERROR_MORE_DATA when they do not fit.
  virtual std::expected<std::vector<std::uint8_t>, std::uint32_t> read_value(std::uint64_t key,
                                                                            const std::u16string& name,
                                                                            std::uint32_t capacity) = 0;
  // RegCloseKey.
  virtual void close_key(std::uint64_t key) = 0;
};

}  // namespace ostrel::platform
