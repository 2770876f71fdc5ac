#include "daemon/cognition/confirm.hpp"

#include <array>
#include <exception>

#include <fmt/format.h>

#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace ostrel::confirm {

using nlohmann::json;

namespace {

// The first of these members that is present decides; only a non-empty string gives a detail.
std::string detail_of(const json& args) {
  if (!args.is_object()) return {};
  static constexpr std::array<const char*, 4> kKeys = {"path", "name", "appName", "newName"};
  for (const char* key : kKeys) {
    auto it = args.find(key);
    if (it == args.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    return {};
  }
  return {};
}

}  // namespace

platform::MessageBoxRequest box_for(std::string_view tool_name, const json& args) {
  std::string_view prompt = tool_name == "file.delete" ? "Move this file to the Recycle Bin?" : "Allow this action?";
  auto detail = detail_of(args);
  platform::MessageBoxRequest box;
  box.text = detail.empty() ? fmt::format("{}\n\n({})", prompt, tool_name)
                            : fmt::format("{}\n\n{}\n({})", prompt, detail, tool_name);
  box.caption = kCaption;
  namespace s = platform::box_style;
  box.style = s::kYesNo | s::kIconWarning | s::kSetForeground | s::kTopmost;
  return box;
}

namespace {

kit::Task<bool> ask_box(std::string tool_name, json args, std::shared_ptr<const std::atomic<bool>> withdrawn) {
  auto request = box_for(tool_name, args);
  request.withdrawn = std::move(withdrawn);
  // Built as named objects outside the await: g++ 12 mishandles temporaries inside a co_await expression.
  auto show = [box = std::move(request)] {
    auto dialogs = platform::dialogs();
    if (!dialogs) throw std::runtime_error("no message box facility installed");
    return dialogs->show(box);
  };
  std::string failure;
  try {
    auto job = kit::blocking(std::move(show));
    auto answer = co_await std::move(job);
    if (answer != platform::BoxAnswer::Failed) co_return answer == platform::BoxAnswer::Yes;
    failure = "the message box could not be shown";
  } catch (const boost::system::system_error& e) {
    // The caller gave up waiting; nobody reads the answer.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log::get("ostrel::confirm")->warn("confirm dialog task failed: {}; denying", failure);
  co_return false;
}

}  // namespace

kit::Task<bool> ask(std::string tool_name, json args) {
  auto asking = ask_box(std::move(tool_name), std::move(args), nullptr);
  co_return co_await std::move(asking);
}

kit::Task<bool> ask(tools::ToolContext& ctx, std::string tool_name, json args) {
  std::optional<kit::TimeLimit::Hold> held;
  std::shared_ptr<const std::atomic<bool>> withdrawn;
  if (ctx.time_limit) {
    held.emplace(ctx.time_limit->hold());
    withdrawn = ctx.time_limit->cut_flag();
  }
  auto asking = ask_box(std::move(tool_name), std::move(args), std::move(withdrawn));
  co_return co_await std::move(asking);
}

}  // namespace ostrel::confirm
