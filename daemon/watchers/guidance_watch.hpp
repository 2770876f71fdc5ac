#pragma once
// The guidance watcher: while a walkthrough or a click tutorial runs, each window the user moves to (and that
// stays in front for a moment) becomes one line on system_events, which the voice loop relays to the model as
// a guidance observation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"
#include "daemon/senses/perception.hpp"

namespace ostrel::guidance_watch {

inline constexpr std::int64_t kGapMs = 8000;     // a line only when this long has passed since the last one
inline constexpr std::int64_t kSettleMs = 1200;  // the new window must still be in front after this
inline constexpr std::size_t kTitleUnits = 256;  // GetWindowTextW's buffer, its NUL included

// "screen changed: the user is now in {process}", then " — window title \"{title}\"" when the title is not empty.
std::string compose_line(std::string_view process, std::string_view title);

// The watcher task, on the program's clock; it ends when either channel is closed.
kit::Task<void> run(std::shared_ptr<perception::ForegroundBroadcast::Receiver> notices,
                    std::shared_ptr<kit::Channel<std::string>> system_events);

}  // namespace ostrel::guidance_watch
