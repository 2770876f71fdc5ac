#include "platform/sim/input/keyboard.hpp"

#include "platform/sim/screen/windowing.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace ostrel::platform::sim {

namespace {

constexpr std::pair<std::string_view, std::uint32_t> kKeyNames[] = {
    {"BACK", 0x08},     {"TAB", 0x09},      {"RETURN", 0x0D},   {"SHIFT", kVkShift}, {"CONTROL", kVkControl},
    {"MENU", kVkMenu},  {"ESCAPE", 0x1B},   {"SPACE", 0x20},    {"LEFT", 0x25},      {"UP", 0x26},
    {"RIGHT", 0x27},    {"DOWN", 0x28},     {"DELETE", 0x2E},   {"LWIN", 0x5B},      {"RWIN", 0x5C},
    {"LSHIFT", kVkLShift}, {"RSHIFT", kVkRShift}, {"LCONTROL", kVkLControl}, {"RCONTROL", kVkRControl},
    {"LMENU", kVkLMenu}, {"RMENU", kVkRMenu},
};

bool is_ctrl(std::uint32_t vk) { return vk == kVkControl || vk == kVkLControl || vk == kVkRControl; }
bool is_shift(std::uint32_t vk) { return vk == kVkShift || vk == kVkLShift || vk == kVkRShift; }
bool is_alt(std::uint32_t vk) { return vk == kVkMenu || vk == kVkLMenu || vk == kVkRMenu; }
bool is_win(std::uint32_t vk) { return vk == 0x5B || vk == 0x5C; }

// How long a hold of the timeline lasts before the keyboard repeats, and how often it repeats then.
constexpr auto kRepeatDelay = std::chrono::milliseconds(500);
constexpr auto kRepeatEvery = std::chrono::milliseconds(33);

KeyStroke stroke_from(const nlohmann::json& entry) {
  auto name = entry.at("key").get<std::string>();
  auto vk = SimKeyboard::key_code(name);
  if (!vk) throw std::runtime_error("timeline: unknown key " + name);
  return {*vk, entry.value("ctrl", false), entry.value("shift", false), entry.value("injected", false)};
}

}  // namespace

SimKeyboard::SimKeyboard(std::shared_ptr<SimMessages> queues) : queues_(queues), hooks_(std::move(queues), 0x7000) {}

std::expected<HookHandle, std::uint32_t> SimKeyboard::install_keyboard_hook(KeyboardHookProc proc) {
  return hooks_.install(proc);
}

std::intptr_t SimKeyboard::call_next_hook(int, std::uintptr_t, const KeyboardEvent*) {
  hooks_.pass_on();
  return 0;
}

bool SimKeyboard::unhook(HookHandle hook) { return hooks_.unhook(hook) || (mouse_ && mouse_->unhook(hook)); }

// ERROR_CALL_NOT_IMPLEMENTED: a keyboard without a mouse beside it.
constexpr std::uint32_t kNoMouse = 120;

std::uint32_t SimKeyboard::send_input(std::span<const MouseInput> records) {
  return mouse_ ? mouse_->send_input(records) : 0;
}
std::optional<ScreenPoint> SimKeyboard::cursor_pos() { return mouse_ ? mouse_->cursor_pos() : std::nullopt; }
std::expected<HookHandle, std::uint32_t> SimKeyboard::install_mouse_hook(MouseHookProc proc) {
  if (!mouse_) return std::unexpected(kNoMouse);
  return mouse_->install_hook(proc);
}
std::intptr_t SimKeyboard::call_next_mouse_hook(int code, std::uintptr_t message, const MouseEvent* event) {
  return mouse_ ? mouse_->call_next(code, message, event) : 0;
}
void SimKeyboard::attach_mouse(std::shared_ptr<SimMouse> mouse) { mouse_ = std::move(mouse); }

void SimKeyboard::on_alt_tab(std::function<void()> switcher) {
  std::lock_guard lock(mu_);
  alt_tab_ = std::move(switcher);
}

std::expected<void, std::uint32_t> SimKeyboard::register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) {
  const auto thread = queues_->ensure_queue();
  const auto mods = modifiers & ~kModNoRepeat;
  std::lock_guard lock(mu_);
  // Registrations of threads that have ended went with them.
  std::erase_if(registrations_, [&](const Registration& r) { return !queues_->has_queue(r.thread); });
  const bool taken = std::ranges::any_of(taken_, [&](auto& t) { return t.first == mods && t.second == vk; }) ||
                     std::ranges::any_of(registrations_, [&](auto& r) { return r.modifiers == mods && r.vk == vk; });
  if (taken) return std::unexpected(kErrorHotkeyAlreadyRegistered);
  registrations_.push_back({id, mods, (modifiers & kModNoRepeat) == 0, vk, thread});
  return {};
}

std::uint32_t SimKeyboard::held_modifiers_locked() const {
  std::uint32_t m = 0;
  for (auto vk : pressed_) {
    if (is_ctrl(vk)) m |= kModControl;
    if (is_shift(vk)) m |= kModShift;
    if (is_alt(vk)) m |= kModAlt;
    if (is_win(vk)) m |= kModWin;
  }
  return m;
}

void SimKeyboard::deliver(std::uint32_t vk, bool down, bool injected, std::uintptr_t extra_info) {
  std::lock_guard one_at_a_time(deliver_mu_);
  KeyboardEvent event;
  std::uint32_t message = 0;
  bool repeat = false;
  {
    std::lock_guard lock(mu_);
    repeat = down && held_locked(vk);
    const bool ctrl = std::ranges::any_of(pressed_, is_ctrl);
    const bool other_alt = std::ranges::any_of(pressed_, [&](std::uint32_t p) { return is_alt(p) && p != vk; });
    const bool alt_after = other_alt || (down && is_alt(vk));
    const bool sys = (other_alt || is_alt(vk)) && !ctrl;
    KeyRecord rec{vk, down ? (sys ? kWmSysKeyDown : kWmKeyDown) : (sys ? kWmSysKeyUp : kWmKeyUp), 0, 0, true};
    rec.flags = (is_extended_key(vk) ? kKeyExtended : 0) | (injected ? kKeyInjected : 0) |
                (alt_after ? kKeyAltDown : 0) | (down ? 0 : kKeyUp);
    event = {vk, 0, rec.flags, hook_event_time_ms(), extra_info};
    message = rec.message;
    keys_.push_back(rec);
  }
  const auto outcome = hooks_.run([&](KeyboardHookProc proc) { return proc(0, message, &event); });
  const int called = outcome.called;
  const bool swallowed = outcome.swallowed;
  std::vector<Registration> fired;
  {
    std::lock_guard lock(mu_);
    if (down) {
      pressed_.insert(vk);
    } else {
      pressed_.erase(vk);
    }
    if (down && !swallowed) {
      const auto mods = held_modifiers_locked();
      for (const auto& r : registrations_)
        if (r.vk == vk && r.modifiers == mods && (!repeat || r.repeat)) fired.push_back(r);
    }
    auto& rec = keys_.back();  // deliveries are serialised: still this event's record
    rec.hooks_called = called;
    // A hotkey takes the key-down: the focused application does not see it.
    rec.reached_application = !swallowed && fired.empty();
  }
  for (const auto& r : fired) {
    if (!queues_->post_thread_message(r.thread, kWmHotkey, static_cast<std::uint64_t>(r.id), r.modifiers | (vk << 16))) {
      std::lock_guard lock(mu_);
      std::erase_if(registrations_, [&](const Registration& x) { return x.thread == r.thread; });
    }
  }
}

void SimKeyboard::key_down(const KeyStroke& k) {
  auto held = [&](std::uint32_t vk) {
    std::lock_guard lock(mu_);
    return held_locked(vk);
  };
  if (k.ctrl && !held(kVkLControl)) deliver(kVkLControl, true, k.injected);
  if (k.shift && !held(kVkLShift)) deliver(kVkLShift, true, k.injected);
  deliver(k.vk, true, k.injected);
}

void SimKeyboard::key_up(const KeyStroke& k) {
  deliver(k.vk, false, k.injected);
  auto held = [&](std::uint32_t vk) {
    std::lock_guard lock(mu_);
    return held_locked(vk);
  };
  if (k.shift && held(kVkLShift)) deliver(kVkLShift, false, k.injected);
  if (k.ctrl && held(kVkLControl)) deliver(kVkLControl, false, k.injected);
}

void SimKeyboard::key_tap(const KeyStroke& k) {
  key_down(k);
  key_up(k);
}

void SimKeyboard::hold(const KeyStroke& k, int repeats) {
  key_down(k);
  for (int i = 0; i < repeats; ++i) deliver(k.vk, true, k.injected);
  key_up(k);
}

void SimKeyboard::refuse_hooks(std::optional<std::uint32_t> error) { hooks_.refuse(error); }

void SimKeyboard::take_hotkey(std::uint32_t modifiers, std::uint32_t vk) {
  std::lock_guard lock(mu_);
  taken_.emplace_back(modifiers & ~kModNoRepeat, vk);
}

bool SimKeyboard::hook_installed() const { return hook_thread().has_value(); }

std::optional<std::uint32_t> SimKeyboard::hook_thread() const {
  const auto threads = hooks_.threads();
  if (threads.empty()) return std::nullopt;
  return threads.front();
}

std::vector<KeyRecord> SimKeyboard::keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

std::optional<std::uint32_t> SimKeyboard::key_code(std::string_view name) {
  if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= '0' && name[0] <= '9')))
    return static_cast<std::uint32_t>(name[0]);
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return 0x70u + static_cast<std::uint32_t>(n - 1);
    return std::nullopt;
  }
  for (const auto& [n, vk] : kKeyNames)
    if (n == name) return vk;
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> SimKeyboard::parse_combination(std::string_view text) {
  std::uint32_t mods = 0;
  for (;;) {
    auto plus = text.find('+');
    if (plus == std::string_view::npos) break;
    auto part = text.substr(0, plus);
    if (part == "Ctrl") {
      mods |= kModControl;
    } else if (part == "Shift") {
      mods |= kModShift;
    } else if (part == "Alt") {
      mods |= kModAlt;
    } else if (part == "Win") {
      mods |= kModWin;
    } else {
      return std::nullopt;
    }
    text.remove_prefix(plus + 1);
  }
  auto vk = key_code(text);
  if (!vk) return std::nullopt;
  return std::pair{mods, *vk};
}

// Scene keys:
//   "keyboard": {"hook_error": Win32 code, "taken_hotkeys": ["Ctrl+Shift+T", ...]}
// and the key names of the timeline's key entries, checked before the timeline is loaded.
void SimKeyboard::apply_scene(const nlohmann::json& scene) {
  if (auto it = scene.find("keyboard"); it != scene.end()) {
    if (!it->is_object()) throw std::runtime_error("keyboard must be an object");
    if (auto e = it->find("hook_error"); e != it->end()) refuse_hooks(e->get<std::uint32_t>());
    if (auto t = it->find("taken_hotkeys"); t != it->end()) {
      for (const auto& s : *t) {
        auto combo = parse_combination(s.get<std::string>());
        if (!combo) throw std::runtime_error("keyboard: unknown hotkey " + s.get<std::string>());
        take_hotkey(combo->first, combo->second);
      }
    }
  }
  if (auto it = scene.find("timeline"); it != scene.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      auto d = e.find("do");
      if (d == e.end() || !d->is_string() || !d->get<std::string>().starts_with("key_")) continue;
      stroke_from(e);
    }
  }
}

void SimKeyboard::add_to(Timeline& timeline) {
  timeline.on("key_down", [this](const nlohmann::json& e) { key_down(stroke_from(e)); });
  timeline.on("key_up", [this](const nlohmann::json& e) { key_up(stroke_from(e)); });
  timeline.on("key_tap", [this](const nlohmann::json& e) { key_tap(stroke_from(e)); });
  timeline.on("key_hold", [this](const nlohmann::json& e) {
    const auto k = stroke_from(e);
    const auto total = std::chrono::milliseconds(e.value("ms", 1000));
    const auto start = std::chrono::steady_clock::now();
    key_down(k);
    auto next = start + kRepeatDelay;
    while (next < start + total) {
      std::this_thread::sleep_until(next);
      deliver(k.vk, true, k.injected);
      next += kRepeatEvery;
    }
    std::this_thread::sleep_until(start + total);
    key_up(k);
  });
  timeline.condition("keyboard_hook", [this] { return hook_installed(); });
}

}  // namespace ostrel::platform::sim

namespace ostrel::platform::sim {

namespace {
// VkKeyScanW on a US English layout: the key in the low byte, 1 in the high byte for Shift.
std::int16_t us_layout_key(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<std::int16_t>(0x41 + (c - u'a'));
  if (c >= u'A' && c <= u'Z') return static_cast<std::int16_t>(0x100 | (0x41 + (c - u'A')));
  if (c >= u'0' && c <= u'9') return static_cast<std::int16_t>(c);
  static constexpr std::pair<char16_t, std::int16_t> kKeys[] = {
      {u' ', 0x20},   {u'\t', 0x09},  {u'\r', 0x0D},  {u'\n', 0x20D}, {u'\b', 0x08},  {u'\x1b', 0x1B},
      {u'-', 0xBD},   {u'=', 0xBB},   {u'[', 0xDB},   {u']', 0xDD},   {u'\\', 0xDC},  {u';', 0xBA},
      {u'\'', 0xDE},  {u',', 0xBC},   {u'.', 0xBE},   {u'/', 0xBF},   {u'`', 0xC0},   {u'!', 0x131},
      {u'@', 0x132},  {u'#', 0x133},  {u'$', 0x134},  {u'%', 0x135},  {u'^', 0x136},  {u'&', 0x137},
      {u'*', 0x138},  {u'(', 0x139},  {u')', 0x130},  {u'_', 0x1BD},  {u'+', 0x1BB},  {u'{', 0x1DB},
      {u'}', 0x1DD},  {u'|', 0x1DC},  {u':', 0x1BA},  {u'"', 0x1DE},  {u'<', 0x1BC},  {u'>', 0x1BE},
      {u'?', 0x1BF},  {u'~', 0x1C0},
  };
  for (auto [ch, key] : kKeys)
    if (ch == c) return key;
  return -1;
}
}  // namespace

std::int16_t SimKeyboard::vk_key_scan(char16_t c) { return us_layout_key(c); }

void SimKeyboard::attach_text_targets(std::shared_ptr<SimAutomation> automation,
                                      std::shared_ptr<SimClipboard> clipboard) {
  automation_ = std::move(automation);
  clipboard_ = std::move(clipboard);
}

void SimKeyboard::limit_key_injection(std::optional<std::size_t> n) {
  std::lock_guard lock(mu_);
  key_limit_ = n;
}

std::vector<KeyInput> SimKeyboard::key_inputs() const {
  std::lock_guard lock(mu_);
  return key_inputs_;
}

std::size_t SimKeyboard::key_send_calls() const {
  std::lock_guard lock(mu_);
  return key_send_calls_;
}

bool SimKeyboard::key_held(std::uint32_t vk) {
  std::lock_guard lock(mu_);
  return held_locked(vk);
}

std::uint32_t SimKeyboard::last_input_error() { return 5; }  // ERROR_ACCESS_DENIED, as for blocked input

std::uint32_t SimKeyboard::send_key_input(std::span<const KeyInput> records) {
  std::size_t n = records.size();
  std::function<void()> switcher;
  {
    std::lock_guard lock(mu_);
    ++key_send_calls_;
    if (key_limit_) n = std::min(n, *key_limit_);
    switcher = alt_tab_;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = records[i];
    bool alt_held = false;
    {
      std::lock_guard lock(mu_);
      key_inputs_.push_back(r);
      alt_held = std::ranges::any_of(pressed_, is_alt);
    }
    const bool down = (r.flags & kKeyEventKeyUp) == 0;
    const std::uint32_t vk = (r.flags & kKeyEventUnicode) ? kVkPacket : r.vk;
    deliver(vk, down, true, r.extra_info);
    if (down) apply_to_focus(r);
    if (down && vk == kVkTab && alt_held && switcher) switcher();
  }
  if (n < records.size()) set_thread_last_error(5);  // ERROR_ACCESS_DENIED
  return static_cast<std::uint32_t>(n);
}

// What the focused control does with a key-down: Unicode units and Return insert at the caret, Backspace and
// Delete remove, Ctrl+A selects everything, Ctrl+V inserts the clipboard's text.
void SimKeyboard::apply_to_focus(const KeyInput& r) {
  if (!automation_) return;
  if (r.flags & kKeyEventUnicode) {
    automation_->type_unit(static_cast<char16_t>(r.scan));
    return;
  }
  bool ctrl = false;
  {
    std::lock_guard lock(mu_);
    ctrl = std::ranges::any_of(pressed_, is_ctrl);
  }
  switch (r.vk) {
    case 0x0D:
      automation_->type_text(u"\r\n");
      return;
    case 0x08:
      automation_->backspace();
      return;
    case 0x2E:
      automation_->delete_forward();
      return;
    case 0x41:
      if (ctrl) automation_->select_all();
      return;
    case 0x56:
      if (ctrl && clipboard_) {
        auto units = clipboard_->units().value_or(u"");
        if (auto z = units.find(u'\0'); z != std::u16string::npos) units.resize(z);
        automation_->type_text(units);
      }
      return;
    default:
      return;
  }
}

}  // namespace ostrel::platform::sim
