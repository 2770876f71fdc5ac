#include "platform/sim/system/registry.hpp"

#include <stdexcept>

#include "platform/sim/system/processes.hpp"

namespace ostrel::platform::sim {

namespace {

std::u16string reg_lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

}  // namespace

SimRegistry::Key& SimRegistry::make_locked(const std::u16string& path) {
  auto it = keys_.find(reg_lower(path));
  if (it != keys_.end()) return it->second;
  const auto cut = path.rfind(u'\\');
  if (cut != std::u16string::npos) {
    auto& parent = make_locked(path.substr(0, cut));
    parent.subkeys.push_back(path.substr(cut + 1));
  }
  return keys_[reg_lower(path)];
}

void SimRegistry::add_key(const std::string& path) {
  std::lock_guard lock(mu_);
  make_locked(utf16_from_utf8(path));
}

void SimRegistry::set_value(const std::string& key_path, const std::string& name, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  make_locked(utf16_from_utf8(key_path)).values[reg_lower(utf16_from_utf8(name))] = std::move(bytes);
}

void SimRegistry::set_string(const std::string& key_path, const std::string& name, const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (char16_t u : utf16_from_utf8(text) + std::u16string(1, u'\0')) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  set_value(key_path, name, std::move(bytes));
}

void SimRegistry::set_dword(const std::string& key_path, const std::string& name, std::uint32_t value) {
  set_value(key_path, name,
            {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

std::expected<std::uint64_t, std::uint32_t> SimRegistry::open_key(std::uint64_t parent, const std::u16string& path) {
  std::lock_guard lock(mu_);
  std::u16string base;
  if (parent == kHkeyLocalMachine) base = u"hklm";
  else if (parent == kHkeyCurrentUser) base = u"hkcu";
  else if (auto it = open_.find(parent); it != open_.end()) base = it->second;
  else return std::unexpected(6u);  // ERROR_INVALID_HANDLE
  auto full = reg_lower(base + u"\\" + path);
  while (!full.empty() && full.back() == u'\\') full.pop_back();
  if (!keys_.contains(full)) return std::unexpected(kErrorFileNotFound);
  const auto handle = next_++;
  open_[handle] = full;
  return handle;
}

std::expected<std::u16string, std::uint32_t> SimRegistry::enum_key(std::uint64_t key, std::uint32_t index,
                                                                    std::size_t capacity) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  if (it == open_.end()) return std::unexpected(6u);
  const auto& subkeys = keys_[it->second].subkeys;
  if (index >= subkeys.size()) return std::unexpected(kErrorNoMoreItems);
  if (subkeys[index].size() + 1 > capacity) return std::unexpected(kErrorMoreData);
  return subkeys[index];
}

std::expected<const std::vector<std::uint8_t>*, std::uint32_t> SimRegistry::value_locked(
    std::uint64_t key, const std::u16string& name) {
  auto it = open_.find(key);
  if (it == open_.end()) return std::unexpected(6u);
  const auto& values = keys_[it->second].values;
  auto v = values.find(reg_lower(name));
  if (v == values.end()) return std::unexpected(kErrorFileNotFound);
  return &v->second;
}

std::expected<std::uint32_t, std::uint32_t> SimRegistry::value_size(std::uint64_t key, const std::u16string& name) {
  std::lock_guard lock(mu_);
  auto v = value_locked(key, name);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>((*v)->size());
}

std::expected<std::vector<std::uint8_t>, std::uint32_t> SimRegistry::read_value(std::uint64_t key,
                                                                                const std::u16string& name,
                                                                                std::uint32_t capacity) {
  std::lock_guard lock(mu_);
  auto v = value_locked(key, name);
  if (!v) return std::unexpected(v.error());
  if ((*v)->size() > capacity) return std::unexpected(kErrorMoreData);
  return **v;
}

void SimRegistry::close_key(std::uint64_t key) {
  std::lock_guard lock(mu_);
  open_.erase(key);
}

std::size_t SimRegistry::open_keys() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

// "registry": {"HKLM\\Software\\...\\Uninstall\\App": {"DisplayName": "text", "SystemComponent": {"dword": 1},
//              "Odd": {"bytes": [1, 2, 3]}}, ...}
void SimRegistry::apply_scene(const nlohmann::json& scene) {
  auto it = scene.find("registry");
  if (it == scene.end()) return;
  if (!it->is_object()) throw std::runtime_error("registry must be an object of keys");
  for (const auto& [path, values] : it->items()) {
    if (!path.starts_with("HKLM\\") && !path.starts_with("HKCU\\"))
      throw std::runtime_error("registry: a key path starts with HKLM\\ or HKCU\\");
    add_key(path);
    if (!values.is_object()) throw std::runtime_error("registry: a key's values must be an object");
    for (const auto& [name, v] : values.items()) {
      if (v.is_string()) {
        set_string(path, name, v.get<std::string>());
      } else if (v.is_object() && v.contains("dword")) {
        set_dword(path, name, v["dword"].get<std::uint32_t>());
      } else if (v.is_object() && v.contains("bytes")) {
        set_value(path, name, v["bytes"].get<std::vector<std::uint8_t>>());
      } else {
        throw std::runtime_error("registry: a value is a string, {\"dword\": N} or {\"bytes\": [...]}");
      }
    }
  }
}

}  // namespace ostrel::platform::sim
