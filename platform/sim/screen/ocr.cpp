#include "platform/sim/screen/ocr.hpp"

namespace ostrel::platform::sim {

namespace {
std::uint32_t count_lines(const std::string& text) {
  if (text.empty()) return 0;
  std::uint32_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}
}  // namespace

std::expected<OcrText, std::string> SimOcr::recognize_file(const std::filesystem::path& image) {
  std::unique_lock lock(mu_);
  ++calls_;
  cv_.wait(lock, [&] { return !held_; });
  if (auto it = scripted_.find(image); it != scripted_.end()) return it->second;
  std::error_code ec;
  if (!std::filesystem::exists(image, ec)) return std::unexpected("The system cannot find the file specified.");
  return OcrText{};
}

void SimOcr::set_text(const std::filesystem::path& image, std::string text) {
  std::lock_guard lock(mu_);
  const auto lines = count_lines(text);
  scripted_.insert_or_assign(image, OcrText{std::move(text), lines});
}

void SimOcr::set_error(const std::filesystem::path& image, std::string error) {
  std::lock_guard lock(mu_);
  scripted_.insert_or_assign(image, std::unexpected(std::move(error)));
}

void SimOcr::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void SimOcr::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

int SimOcr::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace ostrel::platform::sim
