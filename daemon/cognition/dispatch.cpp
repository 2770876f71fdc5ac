#include "daemon/cognition/dispatch.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/permissions.hpp"
#include "core/secrets.hpp"
#include "daemon/cognition/confirm.hpp"
#include "platform/memory.hpp"

// g++ 12 at -O2 pairs Asio's aligned frame allocation with its own delete across inlining and reports a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::realtime_cog {

using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> realtime_log() { return log::get("ostrel::realtime"); }

bool carries_confirmed_true(const json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("confirmed");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

bool is_abort(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

// An answer too big even for the trace is let go on the blocking pool, and what it took goes back to the system:
// left to the allocator, a listing of 200,000 entries keeps hundreds of megabytes resident long after its answer.
void let_go(json data) {
  boost::asio::post(kit::runtime().blocking_executor(), [data = std::move(data)]() mutable {
    data = nullptr;
    platform::memory::give_back_freed();
  });
}

// A tool's data, a failed tool's included (it tells the model and the trace what went wrong), as the envelope
// carries it: the program's own secrets masked before the cap cuts it, so that no cut leaves a part of a key the
// mask would not know. The rest is the user's own and stays whole: the model and undo act on it.
void attach_data(ToolEnvelope& env, json data) {
  if (data.is_null()) return;
  secrets::mask(data);
  if (const std::size_t size = json_size(data); size <= kDataCap) {
    env.data = std::move(data);
  } else {
    const bool traced = size <= kTracedDataCap;
    env.data = cap_data(data, traced);
    if (traced) {
      env.full_data = std::move(data);
    } else {
      let_go(std::move(data));
    }
  }
}

}  // namespace

std::string verification_text(const tools::Verification& v) {
  switch (v.kind) {
    case tools::Verification::Kind::Passed: return "ok";
    case tools::Verification::Kind::Failed: return v.message.empty() ? "fail" : fmt::format("failed: {}", v.message);
    case tools::Verification::Kind::NotChecked: return "skipped";
  }
  return "skipped";
}

bool requires_confirmation(const tools::ToolRegistry& registry, std::string_view name) {
  if (tools::requires_confirmation(registry, name)) return true;
  return tools::get(registry, name) && permissions::decision_for(name) == permissions::PermissionDecision::Ask;
}

namespace {

kit::Task<ToolEnvelope> run_call(std::shared_ptr<tools::ToolRegistry> registry, world_model::WorldModel world,
                                 std::string name, std::string arguments, std::shared_ptr<kit::StopSwitch> stop) {
  if (name.empty()) co_return ToolEnvelope::failure("function call had no name");

  auto tool = registry ? tools::get(*registry, name) : nullptr;
  if (!tool) {
    realtime_log()->warn("unknown tool dispatched: {}", name);
    co_return ToolEnvelope::failure(fmt::format(
        "unknown tool: {}. This tool does not exist — do NOT call it again. Pick another tool from your declared "
        "function list.",
        name));
  }

  // An empty table (no boot in this mode, or no file) allows everything.
  auto decision = permissions::decision_for(name);
  if (decision == permissions::PermissionDecision::Deny) {
    realtime_log()->warn("tool {} blocked by permission grid (Deny)", name);
    co_return ToolEnvelope::failure(fmt::format(
        "{} is blocked by your permission settings (Deny). Do not call it again; pick another tool or tell the "
        "user it is disabled.",
        name));
  }

  auto parsed = bounded_json::parse(arguments);
  if (!parsed) co_return ToolEnvelope::failure(fmt::format("bad arguments JSON: {}", parsed.error().text));
  json args = std::move(*parsed);

  // The user's own "ask" for a tool gets the same two confirmations as a tool that is risky by nature.
  bool needs_confirmation =
      tool->requires_confirmation() || decision == permissions::PermissionDecision::Ask;
  // A call refused anyway is answered before the user is asked anything.
  std::optional<tools::ToolResult> refused;
  if (needs_confirmation) {
    try {
      auto checking = kit::blocking([tool, args] { return tool->early_refusal(args); });
      refused = co_await std::move(checking);
    } catch (const boost::system::system_error& e) {
      if (is_abort(e)) throw;
    } catch (const std::exception&) {
      // The call itself finds what the early look could not.
    }
  }
  if (needs_confirmation && !refused && !carries_confirmed_true(args)) co_return needs_confirm_envelope(name, args);

  std::uint64_t limit_ms = kDefaultTimeLimitMs;
  if (auto own = tool->timeout_ms()) limit_ms = std::min<std::uint64_t>(*own, kTimeLimitCeilingMs);
  auto clock = kit::clock();
  tools::ToolContext ctx;
  // The user's stop reaches the call through its limit, the box included: one way for a call to be cut short.
  ctx.time_limit = std::make_shared<kit::TimeLimit>(std::chrono::milliseconds(limit_ms), clock);
  if (stop) stop->tie(ctx.time_limit);

  if (needs_confirmation && !refused) {
    auto asking = confirm::ask(ctx, name, args);
    if (!co_await std::move(asking))
      co_return ToolEnvelope::failure(fmt::format("{} cancelled — not confirmed by the user.", name));
    args.erase("confirmed");
  }

  ctx.snapshot = world_model::snapshot(world);
  auto started = clock->steady_ms();
  std::optional<tools::ToolResult> outcome = std::move(refused);
  try {
    if (!outcome) outcome = co_await kit::within(tool->call(args, ctx), ctx.time_limit);
  } catch (const boost::system::system_error& e) {
    if (is_abort(e)) throw;
    outcome = tools::ToolResult(std::unexpected(tools::ToolError::internal(e.what())));
  } catch (const std::exception& e) {
    // A tool must answer with a value; one that throws is reported like an internal error of its own.
    outcome = tools::ToolResult(std::unexpected(tools::ToolError::internal(e.what())));
  }
  auto elapsed = clock->steady_ms() - started;

  if (!outcome) {
    // Work the tool handed elsewhere can see that nobody waits for it any more.
    ctx.cancel->store(true);
    if (ctx.time_limit->was_cut()) {
      auto text = fmt::format("tool {} stopped by the user after {}ms", name, elapsed);
      realtime_log()->info("{}", text);
      co_return ToolEnvelope::failure(std::move(text));
    }
    auto text = fmt::format("tool {} timed out after {}s", name, limit_ms / 1000);
    realtime_log()->warn("{}", text);
    co_return ToolEnvelope::failure(std::move(text));
  }
  if (!outcome->has_value()) {
    auto text = outcome->error().text();
    realtime_log()->warn("tool {} errored in {}ms — {}", name, elapsed, secrets::mask_out(text));
    co_return ToolEnvelope::failure(fmt::format("tool error: {}", text));
  }
  auto& output = outcome->value();
  if (!output.ok) {
    realtime_log()->warn("tool {} returned not-ok in {}ms — {}", name, elapsed, secrets::mask_out(output.error));
    auto env = ToolEnvelope::failure(output.error.empty() ? fmt::format("{} failed without a message", name)
                                                           : output.error);
    attach_data(env, std::move(output.data));
    co_return env;
  }
  realtime_log()->info("tool {} ok in {}ms — {}", name, elapsed, secrets::mask_out(output.summary));

  // The check answers within what is left of the call's limit: one that would wait on what it looks at ends
  // the way the call would, and leaves the result successful.
  tools::Verification verification;
  try {
    auto checked = co_await kit::within(tool->verify(args, ctx, output), ctx.time_limit);
    if (checked) {
      verification = std::move(*checked);
    } else {
      ctx.cancel->store(true);
      verification = tools::Verification::failed(fmt::format("check timed out after {}s", limit_ms / 1000));
    }
  } catch (const boost::system::system_error& e) {
    if (is_abort(e)) throw;
    verification = tools::Verification::failed(e.what());
  } catch (const std::exception& e) {
    verification = tools::Verification::failed(e.what());
  }
  auto verify_text = verification_text(verification);
  log::get("ostrel::dispatch::verify")->info("{} verify={}", name, secrets::mask_out(verify_text));

  ToolEnvelope env;
  env.ok = true;
  env.action = output.summary.empty() ? fmt::format("{} ok", name) : output.summary;
  if (verify_text != "skipped") env.verified = verify_text;
  env.verification = verify_text;
  attach_data(env, std::move(output.data));
  co_return env;
}

// A tool's texts and data may quote one of the program's own keys (an error echoing a request, a file that
// holds one): the envelope goes to the speech service and the trace, so those leave masked. What else it holds
// is what the model and undo act on (a file's name, a note, a copied text) and stays whole; the log lines
// that quote it mask credentials of their own.
ToolEnvelope masked(ToolEnvelope env) {
  for (auto* text : {&env.action, &env.error, &env.summary, &env.verified, &env.hint})
    *text = secrets::mask(std::move(*text));
  for (auto* text : {&env.observation, &env.verification})
    if (*text) **text = secrets::mask(std::move(**text));
  // The data was masked once, whole, where it was attached.
  return env;
}

}  // namespace

kit::Task<ToolEnvelope> dispatch_tool_call(std::shared_ptr<tools::ToolRegistry> registry,
                                           world_model::WorldModel world, std::string name, std::string arguments,
                                           std::shared_ptr<kit::StopSwitch> stop) {
  const std::string tool_name = name;
  auto call = run_call(std::move(registry), std::move(world), std::move(name), std::move(arguments), std::move(stop));
  auto env = masked(co_await std::move(call));
  // Whatever a tool answered, the answer is written as JSON next: text that cannot be must not end the program.
  if (!writable(env)) {
    realtime_log()->warn("tool {} answered with text that is not UTF-8", tool_name);
    co_return ToolEnvelope::failure(fmt::format(
        "tool error: {}", tools::ToolError::internal("the answer holds text that is not UTF-8").text()));
  }
  co_return env;
}

}  // namespace ostrel::realtime_cog
