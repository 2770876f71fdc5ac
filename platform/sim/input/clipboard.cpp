#include "platform/sim/input/clipboard.hpp"

#include <algorithm>

#include "platform/sim/system/processes.hpp"

namespace ostrel::platform::sim {

bool SimClipboard::open_here() const { return holder_ && *holder_ == std::this_thread::get_id(); }

std::expected<void, std::uint32_t> SimClipboard::open() {
  std::lock_guard lock(mu_);
  if (auto f = failing_.find(Call::Open); f != failing_.end()) return std::unexpected(f->second);
  if (busy_ || (holder_ && !open_here())) return std::unexpected(kErrorAccessDenied);
  holder_ = std::this_thread::get_id();
  ++opens_;
  return {};
}

void SimClipboard::close() {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (!open_here()) return;
    holder_.reset();
    changed = std::exchange(changed_while_open_, false);
  }
  // As the system does, listeners hear of a change once the clipboard is closed again.
  if (changed) notify();
}

std::expected<void, std::uint32_t> SimClipboard::add_format_listener(std::uint64_t hwnd) {
  if (hwnd == 0) return std::unexpected(kErrorInvalidWindowHandle);
  std::lock_guard lock(mu_);
  listeners_.push_back(hwnd);
  return {};
}

void SimClipboard::connect(std::weak_ptr<Messages> messages) {
  std::lock_guard lock(mu_);
  messages_ = std::move(messages);
}

std::vector<std::uint64_t> SimClipboard::listeners() const {
  std::lock_guard lock(mu_);
  return listeners_;
}

void SimClipboard::notify() {
  std::vector<std::uint64_t> to;
  std::shared_ptr<Messages> messages;
  {
    std::lock_guard lock(mu_);
    to = listeners_;
    messages = messages_.lock();
  }
  if (!messages) return;
  for (auto hwnd : to) messages->post(hwnd, kWmClipboardUpdate, 0, 0);
}

std::expected<void, std::uint32_t> SimClipboard::empty() {
  std::lock_guard lock(mu_);
  if (!open_here()) return std::unexpected(kErrorClipboardNotOpen);
  if (auto f = failing_.find(Call::Empty); f != failing_.end()) return std::unexpected(f->second);
  text_.reset();
  dib_.reset();
  registered_.clear();
  image_ = files_ = false;
  changed_while_open_ = true;
  return {};
}

std::expected<void, std::uint32_t> SimClipboard::set_text(const std::u16string& units) {
  std::lock_guard lock(mu_);
  if (!open_here()) return std::unexpected(kErrorClipboardNotOpen);
  text_ = units;
  changed_while_open_ = true;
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

void SimClipboard::copy_text(const std::string& utf8, Registered registered) {
  auto units = utf16_from_utf8(utf8);
  units.push_back(u'\0');
  copy_units(std::move(units), std::move(registered));
}

void SimClipboard::copy_units(std::u16string units, Registered registered) {
  {
    std::lock_guard lock(mu_);
    text_ = std::move(units);
    dib_.reset();
    registered_ = std::move(registered);
    image_ = files_ = false;
  }
  notify();
}

void SimClipboard::copy_image() {
  {
    std::lock_guard lock(mu_);
    text_.reset();
    dib_.reset();
    registered_.clear();
    image_ = true;
    files_ = false;
  }
  notify();
}

void SimClipboard::copy_files() {
  {
    std::lock_guard lock(mu_);
    text_.reset();
    dib_.reset();
    registered_.clear();
    image_ = false;
    files_ = true;
  }
  notify();
}

void SimClipboard::clear() {
  {
    std::lock_guard lock(mu_);
    text_.reset();
    dib_.reset();
    registered_.clear();
    image_ = files_ = false;
  }
  notify();
}

std::expected<std::uint64_t, std::uint32_t> SimClipboard::alloc_block(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (auto f = failing_.find(Call::Alloc); f != failing_.end()) return std::unexpected(f->second);
  const std::uint64_t id = next_block_++;
  blocks_[id].bytes.assign(bytes, 0xCD);  // GlobalAlloc without GMEM_ZEROINIT: whatever was there
  return id;
}

std::uint8_t* SimClipboard::lock_block(std::uint64_t block) {
  std::lock_guard lock(mu_);
  if (failing_.contains(Call::Lock)) return nullptr;
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return nullptr;
  ++it->second.locks;
  return it->second.bytes.data();
}

void SimClipboard::unlock_block(std::uint64_t block) {
  std::lock_guard lock(mu_);
  if (auto it = blocks_.find(block); it != blocks_.end() && it->second.locks > 0) --it->second.locks;
}

void SimClipboard::free_block(std::uint64_t block) {
  std::lock_guard lock(mu_);
  blocks_.erase(block);
}

std::expected<void, std::uint32_t> SimClipboard::set_block(std::uint32_t format, std::uint64_t block) {
  std::lock_guard lock(mu_);
  if (!open_here()) return std::unexpected(kErrorClipboardNotOpen);
  if (auto f = failing_.find(Call::SetBlock); f != failing_.end()) return std::unexpected(f->second);
  auto it = blocks_.find(block);
  // Only the bitmap format is modelled; the system refuses a handle it cannot use.
  if (format != kCfDib || it == blocks_.end()) return std::unexpected(std::uint32_t{6});  // ERROR_INVALID_HANDLE
  dib_ = std::move(it->second.bytes);
  blocks_.erase(it);
  image_ = true;
  changed_while_open_ = true;
  return {};
}

void SimClipboard::fail_call(Call call, std::optional<std::uint32_t> error) {
  std::lock_guard lock(mu_);
  if (error) failing_[call] = *error;
  else failing_.erase(call);
}

std::optional<std::vector<std::uint8_t>> SimClipboard::dib() const {
  std::lock_guard lock(mu_);
  return dib_;
}

std::size_t SimClipboard::live_blocks() const {
  std::lock_guard lock(mu_);
  return blocks_.size();
}

std::size_t SimClipboard::locked_blocks() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(blocks_.begin(), blocks_.end(), [](const auto& b) {
    return b.second.locks > 0;
  }));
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

std::optional<std::vector<std::uint8_t>> SimClipboard::registered_data(const std::string& name, std::size_t max_bytes) {
  std::lock_guard lock(mu_);
  if (!open_here()) return std::nullopt;
  auto it = registered_.find(name);
  if (it == registered_.end()) return std::nullopt;
  const auto n = std::min(max_bytes, it->second.size());
  return std::vector<std::uint8_t>(it->second.begin(), it->second.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace ostrel::platform::sim
