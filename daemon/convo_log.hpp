#pragma once
// The two readable logs of every turn: `logs/conversation.log` (what was said) and `logs/interactions.log`
// (one block per turn with its tool calls).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/trace.hpp"

namespace ostrel::convo_log {

// The two texts of one turn.
struct TurnTexts {
  std::string conversation;
  std::string interactions;
};

// Builds both texts with one time stamp and one user label.
TurnTexts build_texts(std::string_view stamp, std::string_view user, std::string_view transcript,
                      const std::vector<trace::TurnToolCall>& calls, std::string_view reply, bool ok,
                      std::string_view stop_reason);

// Builds the texts now and appends them on the blocking pool (conversation first). Never fails.
void format_turn(std::string_view transcript, const std::vector<trace::TurnToolCall>& calls, std::string_view reply,
                 bool ok, std::string_view stop_reason);

// Blocking: appends `text` to `{USERPROFILE}/.ostrel/logs/{file_name}`; failures are logged.
void append(std::string_view file_name, std::string_view text);

// OSTREL_USER_NAME trimmed, or "You"; read once per process.
const std::string& user_name();
// The label for a given value of the variable (none: not set).
std::string user_label_from(std::optional<std::string_view> value);

}  // namespace ostrel::convo_log
