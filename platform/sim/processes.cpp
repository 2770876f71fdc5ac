#include "platform/sim/processes.hpp"

#include "platform/files.hpp"

namespace ostrel::platform::sim {

SimProcesses::SimProcesses() {
  images_[own_process_id()] = u"C:\\Program Files\\Tamrivo\\ostrel-windows.exe";
}

std::uint32_t SimProcesses::own_process_id() { return static_cast<std::uint32_t>(process::id()); }

std::expected<std::u16string, std::uint32_t> SimProcesses::image_path(std::uint32_t process_id) {
  std::lock_guard lock(mu_);
  ++queries_;
  auto it = images_.find(process_id);
  if (it == images_.end()) return std::unexpected(kNoSuchProcess);
  return it->second;
}

void SimProcesses::set_image(std::uint32_t process_id, std::u16string path) {
  std::lock_guard lock(mu_);
  images_[process_id] = std::move(path);
}

void SimProcesses::set_image_text(std::uint32_t process_id, std::string_view path) {
  set_image(process_id, utf16_from_utf8(path));
}

void SimProcesses::refuse(std::uint32_t process_id, std::uint32_t code) {
  std::lock_guard lock(mu_);
  images_[process_id] = std::unexpected(code);
}

void SimProcesses::remove(std::uint32_t process_id) {
  std::lock_guard lock(mu_);
  images_.erase(process_id);
}

std::size_t SimProcesses::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

std::u16string utf16_from_utf8(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 || (c >> 4) == 0xE || (c >> 3) == 0x1E) {
      len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
      std::uint32_t v = c & (0x7F >> len);
      bool ok = i + len <= text.size();
      for (std::size_t k = 1; ok && k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) ok = false;
        else v = (v << 6) | (byte(i + k) & 0x3F);
      }
      if (ok) {
        cp = v;
      } else {
        len = 1;
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

}  // namespace ostrel::platform::sim
