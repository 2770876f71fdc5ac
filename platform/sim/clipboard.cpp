#include "platform/sim/clipboard.hpp"

#include <algorithm>

#include "platform/sim/processes.hpp"

namespace ostrel::platform::sim {

bool SimClipboard::open_here() const { return holder_ && *holder_ == std::this_thread::get_id(); }

std::expected<void, std::uint32_t> SimClipboard::open() {
  std::lock_guard lock(mu_);
  if (busy_ || (holder_ && !open_here())) return std::unexpected(kErrorAccessDenied);
  holder_ = std::this_thread::get_id();
  ++opens_;
  return {};
}

void SimClipboard::close() {
  std::lock_guard lock(mu_);
  if (open_here()) holder_.reset();
}

std::expected<void, std::uint32_t> SimClipboard::empty() {
  std::lock_guard lock(mu_);
  if (!open_here()) return std::unexpected(kErrorClipboardNotOpen);
  text_.reset();
  image_ = files_ = false;
  return {};
}

std::expected<void, std::uint32_t> SimClipboard::set_text(const std::u16string& units) {
  std::lock_guard lock(mu_);
  if (!open_here()) return std::unexpected(kErrorClipboardNotOpen);
  text_ = units;
  return {};
}

std::expected<std::u16string, std::uint32_t> SimClipboard::get_text(std::size_t max_units) {
  std::lock_guard lock(mu_);
  if (!open_here()) return std::unexpected(kErrorClipboardNotOpen);
  if (!text_) return std::unexpected(kErrorNotFound);
  const auto zero = std::find(text_->begin(), text_->end(), u'\0');
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(zero - text_->begin()), max_units);
  return text_->substr(0, n);
}

std::vector<ClipboardFormat> SimClipboard::formats() {
  std::lock_guard lock(mu_);
  std::vector<ClipboardFormat> out;
  if (text_) out.push_back(ClipboardFormat::Text);
  if (image_) out.push_back(ClipboardFormat::Image);
  if (files_) out.push_back(ClipboardFormat::Files);
  return out;
}

void SimClipboard::copy_text(const std::string& utf8) {
  auto units = utf16_from_utf8(utf8);
  units.push_back(u'\0');
  copy_units(std::move(units));
}

void SimClipboard::copy_units(std::u16string units) {
  std::lock_guard lock(mu_);
  text_ = std::move(units);
  image_ = files_ = false;
}

void SimClipboard::copy_image() {
  std::lock_guard lock(mu_);
  text_.reset();
  image_ = true;
  files_ = false;
}

void SimClipboard::copy_files() {
  std::lock_guard lock(mu_);
  text_.reset();
  image_ = false;
  files_ = true;
}

void SimClipboard::clear() {
  std::lock_guard lock(mu_);
  text_.reset();
  image_ = files_ = false;
}

void SimClipboard::set_busy(bool busy) {
  std::lock_guard lock(mu_);
  busy_ = busy;
}

std::optional<std::u16string> SimClipboard::units() const {
  std::lock_guard lock(mu_);
  return text_;
}

bool SimClipboard::held() const {
  std::lock_guard lock(mu_);
  return holder_.has_value();
}

int SimClipboard::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

}  // namespace ostrel::platform::sim
