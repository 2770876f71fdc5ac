#pragma once
// Turning an application's name into its top-level window, bringing a window to the front against the
// foreground lock, and naming the window in front. Plain blocking calls over the window manager; none fails
// with an error: no window and no focus change are ordinary answers that each tool words itself.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/windowing.hpp"

namespace ostrel::actuator {

// The file name (last path component, extension kept) of the executable behind a process, read as the window
// tools read it: limited query access, a main-module path of at most 260 units. None for process 0, a process
// that cannot be opened or an empty path; an empty text when the path ends in no file name.
std::optional<std::u16string> executable_file_name(std::uint32_t process_id);

// The best visible top-level window whose executable file name contains `name` (ASCII case ignored): the
// matching foreground window whatever its size, else the largest one of at least 200 × 200 pixels, titled
// windows first, the nearer the top on a tie.
std::optional<std::uint64_t> find_window(std::string_view name);

// Asked before a focus change and between its checks; true ends the attempts (the caller stopped waiting).
using StopCheck = std::function<bool()>;

// Restores a minimised window and brings it to the front; true when it (or another window of its process)
// is in front afterwards. Blocks up to about 200 ms of the program's clock while it confirms the change, less
// when `stopped` says so: then nothing more is changed and the answer is false.
bool force_foreground(std::uint64_t hwnd, const StopCheck& stopped = {});

}  // namespace ostrel::actuator

namespace ostrel::actuator::ui {

// The foreground window's title and executable file name (empty when it cannot be read); none without a
// foreground window.
std::optional<std::pair<std::string, std::string>> foreground_window_info();

}  // namespace ostrel::actuator::ui

namespace ostrel::actuator::apps {

// find_window, then force_foreground; false when no window was found. Run it on the blocking pool.
bool focus_existing(std::string name, const StopCheck& stopped = {});

}  // namespace ostrel::actuator::apps

namespace ostrel::actuator::cursor {

// find_window and force_foreground, then find_window again and its rectangle. Run it on the blocking pool.
std::pair<bool, std::optional<platform::Rect>> focus_and_measure(std::string name);

}  // namespace ostrel::actuator::cursor
