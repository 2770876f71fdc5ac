#pragma once
// The stand-in registry: keys by path below the two predefined roots, each with its subkeys in the order they
// were added and its values as raw bytes (a test can store any size, a string without its NUL, odd sizes).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/registry.hpp"

namespace ostrel::platform::sim {

class SimRegistry : public Registry {
 public:
  std::expected<std::uint64_t, std::uint32_t> open_key(std::uint64_t parent, const std::u16string& path) override;
  std::expected<std::u16string, std::uint32_t> enum_key(std::uint64_t key, std::uint32_t index,
                                                        std::size_t capacity) override;
  std::expected<std::uint32_t, std::uint32_t> value_size(std::uint64_t key, const std::u16string& name) override;
  std::expected<std::vector<std::uint8_t>, std::uint32_t> read_value(std::uint64_t key, const std::u16string& name,
                                                                    std::uint32_t capacity) override;
  void close_key(std::uint64_t key) override;

  // Creates the key (and its parents) below a root: "HKLM\\Software\\..." or "HKCU\\...".
  void add_key(const std::string& path);
  void set_value(const std::string& key_path, const std::string& name, std::vector<std::uint8_t> bytes);
  // A string value as the system stores it: UTF-16 with its terminating NUL.
  void set_string(const std::string& key_path, const std::string& name, const std::string& text);
  void set_dword(const std::string& key_path, const std::string& name, std::uint32_t value);
  // Keys opened and not closed.
  std::size_t open_keys() const;
  // The scene's "registry" key.
  void apply_scene(const nlohmann::json& scene);

 private:
  struct Key {
    std::vector<std::u16string> subkeys;  // names as added
    std::map<std::u16string, std::vector<std::uint8_t>> values;  // by lower-cased name
  };
  Key& make_locked(const std::u16string& path);
  std::expected<const std::vector<std::uint8_t>*, std::uint32_t> value_locked(std::uint64_t key,
                                                                             const std::u16string& name);
  mutable std::mutex mu_;
  std::map<std::u16string, Key> keys_;  // by lower-cased full path, "hklm\\..." or "hkcu\\..."
  std::map<std::uint64_t, std::u16string> open_;
  std::uint64_t next_ = 0x3000;
};

}  // namespace ostrel::platform::sim
