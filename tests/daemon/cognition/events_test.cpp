#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "core/agent/ledger.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/permissions.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/overlay_windows.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/scripted_voice.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/cog.hpp"
#include "daemon/cognition/guards.hpp"
#include "daemon/cognition/tool_step.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::realtime_cog {
namespace {

using nlohmann::json;
using voice::VoiceEvent;
using namespace std::chrono_literals;

// A tool that answers the same every time and keeps the arguments it was called with.
class FixedTool : public tools::Tool {
 public:
  FixedTool(std::string name, tools::ToolResult answer, tools::Verification verification)
      : Tool(tools::ToolSpec{std::move(name), "fixed", json::object(), false}),
        answer_(std::move(answer)),
        verification_(std::move(verification)) {}
  boost::asio::awaitable<tools::ToolResult> call(const json& args, tools::ToolContext&) override {
    std::lock_guard lock(mu_);
    received_.push_back(args);
    co_return answer_;
  }
  boost::asio::awaitable<tools::Verification> verify(const json&, tools::ToolContext&,
                                                     const tools::ToolOutput&) override {
    co_return verification_;
  }
  std::vector<json> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  tools::ToolResult answer_;
  tools::Verification verification_;
  mutable std::mutex mu_;
  std::vector<json> received_;
};

using testing::RecordingSink;

class VoiceEvents : public testing::SimTest {
 protected:
  VoiceEvents() {
    kit::set_clock(clock);
    permissions::table().replace({});
    tutorial_session::clear();
    world_model::attach_store(world, store);
    add("echo.args", tools::ToolOutput::success("echoed"));
    add("ui.click", tools::ToolOutput::success("clicked"));
    add("ui.read", tools::ToolOutput::success("read"));
    add("draw.mark", tools::ToolOutput::success("drawn"));
    add("draw.clear", tools::ToolOutput::success("cleared"));
    add("cursor.click", tools::ToolOutput::success("clicked"));
    add("not.ok", tools::ToolOutput::failure("", "nothing there"));
    add("input.type", tools::ToolOutput::success("typed"), tools::Verification::failed("text did not appear"));
    add("input.key", tools::ToolOutput::success("pressed"), tools::Verification::failed());

    ctx.registry = registry;
    ctx.world = world;
    ctx.ledger = agent::TaskLedger(store);
    ctx.conversation = context_layer::ConversationBuffer::make();
    ctx.playback = kit::Channel<hud::AudioFrame>::bounded(200);
    ctx.indicator = indicator.handle();
    ctx.sidecar = panel.handle();
    ctx.idle_signal = IdleSignal::unbounded();
    ctx.sink = sink;
  }
  ~VoiceEvents() override {
    // Trace writes run in the background and read the profile folder from the environment: they end here,
    // before the next test points the environment elsewhere and would receive this test's lines.
    kit::run_sync(trace::settle());
    tutorial_session::clear();
    kit::set_clock(nullptr);
  }

  std::shared_ptr<FixedTool> add(std::string name, tools::ToolResult answer,
                                 tools::Verification verification = tools::Verification::not_checked()) {
    auto tool = std::make_shared<FixedTool>(name, std::move(answer), std::move(verification));
    tools::register_(*registry, tool);
    tools_[name] = tool;
    return tool;
  }

  kit::Result<void> handle(VoiceEvent e) { return kit::run_sync(handle_event(e, ctx, *session)); }

  // Handles the event on another thread and steps the clock over every wait of `wait` it arms. A handling
  // that never ends fails the test instead of hanging it: the playback queue is closed and the clock let run.
  kit::Result<void> handle_stepping(VoiceEvent e, std::chrono::milliseconds wait) {
    auto done = std::async(std::launch::async, [&] { return handle(e); });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (done.wait_for(1ms) != std::future_status::ready) {
      if (clock->has_sleeper(wait)) clock->advance(wait);
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the event handling did not end";
        ctx.playback->close();
        clock->advance(1h);
        break;
      }
    }
    return done.get();
  }

  kit::Result<void> call(std::string id, std::string wire_name, json args) {
    return handle(VoiceEvent::ToolCall{std::move(id), std::move(wire_name), std::move(args), 1});
  }
  // The result the model got for a call id.
  json result_of(const std::string& id) {
    for (const auto& s : session->sent()) {
      if (s.op == "tool_result" && s.text.starts_with(id + " ")) return json::parse(s.text.substr(id.size() + 1));
    }
    ADD_FAILURE() << "no result sent for " << id;
    return nullptr;
  }
  std::size_t count_op(const std::string& op) const {
    auto ops = session->ops();
    return static_cast<std::size_t>(std::ranges::count(ops, op));
  }
  std::vector<json> trace_lines() {
    kit::run_sync(trace::settle());
    std::vector<json> out;
    auto path = state_dir() / "trace.jsonl";
    if (!std::filesystem::exists(path)) return out;
    std::istringstream in(testing::read_file(path));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The ledger writes in the background: an empty learning, queued behind the turn's steps, writes nothing
  // and tells when they have been written.
  std::size_t ledger_steps() {
    kit::run_sync(agent::ledger::add_learning(ctx.ledger, "", ""));
    std::lock_guard lock(store->mu);
    return store->steps.size();
  }
  std::vector<world_model::TaskRow> tasks() {
    kit::run_sync(agent::ledger::add_learning(ctx.ledger, "", ""));
    std::lock_guard lock(store->mu);
    return store->tasks;
  }
  static tutorial_session::TutorSession walkthrough() {
    tutorial_session::TutorSession s;
    s.goal = "learn the ribbon";
    s.session_id = "w1";
    s.last_activity_ms = tutorial_session::now_ms();
    return s;
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  std::shared_ptr<testing::FakeStore> store = std::make_shared<testing::FakeStore>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  world_model::WorldModel world;
  std::map<std::string, std::shared_ptr<FixedTool>> tools_;
  testing::IndicatorWindow indicator{*desktop};
  testing::SidecarWindow panel{*desktop};
  CogContext ctx;
  std::shared_ptr<testing::ScriptedSession> session = testing::ScriptedSession::make();
};

VoiceEvent partial(std::string text, std::uint64_t turn = 1) {
  return VoiceEvent::UserTranscript{std::move(text), turn, 0.0f, false};
}
VoiceEvent final_text(std::string text) { return VoiceEvent::UserTranscript{std::move(text), 1, 0.0f, true}; }
VoiceEvent reply(std::string text) { return VoiceEvent::AssistantTranscript{std::move(text), 1}; }
VoiceEvent turn_done(std::string user = {}, std::uint64_t turn = 1) {
  return VoiceEvent::TurnDone{std::move(user), {}, 0, turn};
}
VoiceEvent audio(std::vector<std::uint8_t> bytes, std::uint64_t turn = 1) {
  return VoiceEvent::Audio{voice::make_bytes(std::move(bytes)), turn};
}

TEST_F(VoiceEvents, SpokenStopWordsInterruptOncePerUtterance) {
  const std::string kFinal = "<final>";
  const std::string kDone = "<done>";
  struct Case {
    std::vector<std::string> partials;  // kFinal stands for a final transcript, kDone for the end of a turn
    std::size_t interrupts;
  } cases[] = {
      {{"St", "op."}, 1},
      {{"St", "op.", " stop"}, 1},
      {{"Stopwatch"}, 0},
      {{"stop, go back"}, 1},
      {{"Wait?"}, 1},
      {{"stopping the timer"}, 0},
      {{"stopping"}, 0},
      {{"  CANCEL  "}, 1},
      {{"nevermind"}, 1},
      {{"abort!"}, 1},
      {{"stop\tnow"}, 1},
      {{"wait\n"}, 1},
      {{"please stop"}, 0},
      {{"waiting"}, 0},
      {{"tell me about the", "stop"}, 0},
      {{"tell me about the", kFinal, "stop"}, 1},
      {{"   ", kFinal, "stop"}, 1},
      // Gemini sends no final transcript: the end of the turn lets the next utterance be heard.
      {{"tell me about the", kDone, "stop"}, 1},
      {{"stop", kDone, "stop"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.partials));
    close_session_turns(ctx, false);  // each case in a session of its own
    ctx.barge_in->reset();
    indicator.clear();
    auto before = count_op("interrupt");
    log::Capture logs;
    std::uint64_t turn = 1;
    for (const auto& p : c.partials) {
      if (p == kDone) {
        ASSERT_TRUE(handle(turn_done({}, turn++)));
        continue;
      }
      ASSERT_TRUE(handle(p == kFinal ? final_text("hello") : partial(p, turn)));
    }
    EXPECT_EQ(count_op("interrupt") - before, c.interrupts);
    auto heard = std::ranges::count(indicator.numbers(), 2);
    auto turns_ended = std::ranges::count(c.partials, kDone);
    EXPECT_EQ(indicator.numbers().size() - heard - turns_ended, c.interrupts)
        << "the indicator goes idle on each barge-in";
    EXPECT_EQ(logs.contains("WARN ostrel::realtime: barge-in detected — interrupting in-flight response"),
              c.interrupts > 0);
  }
}

TEST_F(VoiceEvents, AFailedInterruptEndsTheHandler) {
  session->fail("interrupt", voice::VoiceError::transport("socket gone"));
  auto r = handle(partial("stop"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "interrupt: transport: socket gone");
}

TEST_F(VoiceEvents, FinalTranscriptSetsTheTurnAndResetsTheStopTest) {
  log::Capture logs;
  ASSERT_TRUE(handle(final_text("  open \"notes\"  ")));
  EXPECT_EQ(ctx.turn->transcript, "open \"notes\"");
  EXPECT_EQ(indicator.states(), std::vector<hud::HudState>{hud::HudState::heard("open \"notes\"")});
  EXPECT_TRUE(logs.contains(R"(INFO ostrel::realtime: transcript: "open \"notes\"")"))
      << ::testing::PrintToString(logs.lines());

  // A blank final keeps the transcript but still lets the next utterance be heard.
  ASSERT_TRUE(handle(partial("this is far too long to be a stop")));
  ASSERT_TRUE(handle(final_text("   ")));
  EXPECT_EQ(ctx.turn->transcript, "open \"notes\"");
  EXPECT_EQ(indicator.states().size(), 1u) << "a blank final shows nothing";
  EXPECT_FALSE(ctx.barge_in->gave_up);
  EXPECT_TRUE(ctx.barge_in->text.empty());
}

TEST_F(VoiceEvents, TurnDoneRecordsOnlyTurnsWithSomethingInThem) {
  struct Case {
    const char* what;
    std::vector<VoiceEvent> events;
    VoiceEvent done;
    std::optional<std::string> traced;  // the trace's transcript, none when nothing is traced
    std::string stopped;
    std::vector<context_layer::ConversationTurn> conversation;
  } cases[] = {
      {"empty turn", {}, turn_done(), std::nullopt, "", {}},
      {"spoken turn",
       {final_text("what time is it"), reply(" It is "), reply("noon. ")},
       turn_done(),
       "what time is it",
       "final",
       {{"what time is it", context_layer::Speaker::User}, {"It is noon.", context_layer::Speaker::Assistant}}},
      {"the event's transcript fills a silent record",
       {reply("Done.")},
       turn_done("  close it "),
       "close it",
       "final",
       {{"close it", context_layer::Speaker::User}, {"Done.", context_layer::Speaker::Assistant}}},
      {"calls without a transcript are traced",
       {VoiceEvent::ToolCall{"c1", "echo_args", json::object(), 1}},
       turn_done(),
       "",
       "final",
       {}},
      {"a failed call labels the turn",
       {final_text("check it"), VoiceEvent::ToolCall{"c2", "not_ok", json::object(), 1}},
       turn_done(),
       "check it",
       "step_failed",
       {{"check it", context_layer::Speaker::User}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    close_session_turns(ctx, false);  // each case in a session of its own
    auto traces_before = trace_lines().size();
    auto tasks_before = tasks().size();
    context_layer::conversation::clear(*ctx.conversation);
    panel.clear();
    while (ctx.idle_signal->try_recv()) {
    }
    for (auto& e : c.events) ASSERT_TRUE(handle(e));
    ASSERT_TRUE(handle(c.done));

    auto lines = trace_lines();
    if (c.traced) {
      ASSERT_EQ(lines.size(), traces_before + 1);
      EXPECT_EQ(lines.back()["transcript"], *c.traced);
      EXPECT_EQ(lines.back()["stopped"], c.stopped);
    } else {
      EXPECT_EQ(lines.size(), traces_before);
    }
    EXPECT_EQ(ctx.conversation->last(16), c.conversation);
    // The side panel shows the same exchange, as one entry.
    std::vector<hud::SidecarCommand> shown;
    if (!c.conversation.empty()) {
      hud::SidecarCommand::AppendTurn entry;
      for (const auto& t : c.conversation) {
        (t.speaker == context_layer::Speaker::User ? entry.user : entry.reply) = t.text;
      }
      shown.push_back({entry});
    }
    EXPECT_EQ(panel.commands(), shown);
    EXPECT_TRUE(ctx.idle_signal->try_recv()) << "the idle signal goes out after every turn";
    ASSERT_FALSE(indicator.states().empty());
    EXPECT_EQ(indicator.states().back(), hud::HudState::idle());
    EXPECT_TRUE(ctx.turn->idle());
    EXPECT_TRUE(ctx.turn->calls.empty() && ctx.turn->reply.empty() && ctx.turn->repeat_counts.empty());
    // A turn whose calls opened a task closes it, failed when a call failed.
    auto now = tasks();
    if (now.size() > tasks_before) {
      EXPECT_EQ(now.back().status, c.stopped == "final" ? "done" : "failed");
    }
  }
}

TEST_F(VoiceEvents, TurnDoneRenewsTheWalkthroughAndCountsItsTurns) {
  auto s = walkthrough();
  s.last_activity_ms = tutorial_session::now_ms() - 60'000;
  tutorial_session::begin(s);
  ASSERT_TRUE(handle(final_text("next step")));
  ASSERT_TRUE(handle(turn_done()));
  auto after = tutorial_session::snapshot();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->turns_without_advance, 1u);
  EXPECT_EQ(after->last_activity_ms, tutorial_session::now_ms());

  // Too old to renew, yet counted; an empty turn does neither.
  s.last_activity_ms = tutorial_session::now_ms() - tutorial_session::kIdleLimitMs - 1;
  s.turns_without_advance = UINT32_MAX;
  tutorial_session::begin(s);
  ASSERT_TRUE(handle(final_text("and now")));
  ASSERT_TRUE(handle(turn_done()));
  ASSERT_TRUE(handle(turn_done()));
  after = tutorial_session::snapshot();
  EXPECT_EQ(after->turns_without_advance, UINT32_MAX);
  EXPECT_EQ(after->last_activity_ms, s.last_activity_ms);
}

TEST_F(VoiceEvents, InterruptionTracesTheCutTurnAndAbandonsItsTask) {
  ASSERT_TRUE(handle(final_text("open the report")));
  ASSERT_TRUE(call("c1", "echo_args", json{{"a", 1}}));
  ASSERT_TRUE(handle(partial("this is way too long for a stop")));
  ASSERT_TRUE(handle(VoiceEvent::Interrupted{"", 1}));

  auto lines = trace_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["cancel_reason"], "barge_in");
  EXPECT_EQ(lines[0]["transcript"], "open the report");
  EXPECT_EQ(lines[0]["function_calls"].size(), 1u);
  ASSERT_EQ(tasks().size(), 1u);
  EXPECT_EQ(tasks()[0].status, "abandoned");
  EXPECT_TRUE(ctx.turn->idle());
  EXPECT_FALSE(ctx.barge_in->gave_up);
  EXPECT_EQ(indicator.states().back(), hud::HudState::idle());

  // Nothing said and nothing called: nothing to trace.
  ASSERT_TRUE(handle(VoiceEvent::Interrupted{"", 2}));
  EXPECT_EQ(trace_lines().size(), 1u);
}

TEST_F(VoiceEvents, TheTraceKeepsWholeTheDataTheModelGotCut) {
  json rows = json::array();
  for (int i = 0; i < 400; ++i) rows.push_back({{"row", i}, {"text", std::string(40, 'r')}});
  add("big.list", tools::ToolOutput::success("listed", json{{"items", rows}}));
  ASSERT_TRUE(handle(final_text("list them")));
  ASSERT_TRUE(call("c1", "big_list", json::object()));
  ASSERT_TRUE(call("c2", "echo_args", json::object()));
  // What the model read points to the trace for the rest.
  const json sent = result_of("c1")["data"]["items"];
  ASSERT_LT(sent.size(), rows.size());
  EXPECT_EQ(sent.back()["_hint"], "envelope cap hit; full data lives in the trace");
  ASSERT_TRUE(handle(VoiceEvent::Interrupted{"", 1}));

  auto lines = trace_lines();
  ASSERT_EQ(lines.size(), 1u);
  const json& calls = lines[0]["function_calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["result"]["data"]["items"], sent);
  EXPECT_EQ(calls[0]["full_data"], (json{{"items", rows}}));
  EXPECT_FALSE(calls[1].contains("full_data")) << "data that was not cut is in the result alone";
}

TEST_F(VoiceEvents, ErrorsAndGoAwayAreReportedNotReturned) {
  log::Capture logs;
  ASSERT_TRUE(handle(VoiceEvent::Error{1, voice::VoiceError::backend("quota")}));
  EXPECT_TRUE(logs.contains("ERROR ostrel::realtime: voice agent error: backend: quota"));
  EXPECT_EQ(indicator.states(), std::vector<hud::HudState>{hud::HudState::error("backend: quota")});
  EXPECT_TRUE(session->ops().empty()) << "the session is the driver's to close";

  ASSERT_TRUE(handle(VoiceEvent::GoAway{std::nullopt}));
  EXPECT_TRUE(logs.contains("INFO ostrel::realtime: provider goAway (≈?s left) — rotating at next turn boundary"));
  EXPECT_TRUE(ctx.goaway_pending->load());
  ASSERT_TRUE(handle(VoiceEvent::GoAway{50}));
  EXPECT_TRUE(logs.contains("INFO ostrel::realtime: provider goAway (≈50s left) — rotating at next turn boundary"));
}

TEST_F(VoiceEvents, ReplyAudioIsPlayedAsLittleEndianSamples) {
  ASSERT_TRUE(handle(audio({0x01, 0x00, 0xff, 0xff, 0x00, 0x80, 0x7f})));
  auto frame = ctx.playback->try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->samples, (std::vector<std::int16_t>{1, -1, INT16_MIN})) << "an odd last byte is dropped";
  EXPECT_EQ(indicator.states(), std::vector<hud::HudState>{hud::HudState::speaking()});
}

TEST_F(VoiceEvents, AnUndrainedSpeakerDoesNotStopTurnsEnding) {
  ctx.playback = kit::Channel<hud::AudioFrame>::bounded(2);
  log::Capture logs;
  ASSERT_TRUE(handle(audio({1, 0})));
  ASSERT_TRUE(handle(audio({2, 0})));
  // The queue is full: the next chunk waits its bounded moment, then it and the later ones are dropped.
  ASSERT_TRUE(handle_stepping(audio({3, 0}), std::chrono::milliseconds(kPlaybackWaitMs)));
  ASSERT_TRUE(handle(audio({4, 0})));
  ASSERT_TRUE(handle(final_text("read it")));
  ASSERT_TRUE(call("c1", "echo_args", json::object()));
  ASSERT_TRUE(handle(turn_done()));
  EXPECT_EQ(trace_lines().size(), 1u);
  EXPECT_EQ(result_of("c1")["ok"], true);

  auto warns = [&] {
    return std::ranges::count_if(logs.lines(), [](const std::string& l) {
      return l.starts_with("WARN ostrel::realtime: playback queue full");
    });
  };
  EXPECT_EQ(warns(), 1) << ::testing::PrintToString(logs.lines());

  // Once the speaker takes a chunk, audio flows again; a new stall is a new run with its own warning.
  ASSERT_EQ(ctx.playback->try_recv()->samples, std::vector<std::int16_t>{1});
  ASSERT_TRUE(handle(audio({5, 0}, 2)));
  EXPECT_EQ(ctx.playback->size(), 2u);
  ASSERT_TRUE(handle_stepping(audio({6, 0}, 2), std::chrono::milliseconds(kPlaybackWaitMs)));
  EXPECT_EQ(warns(), 2);

  // A speaker that is gone drops the audio without a word and without waiting.
  ctx.playback->close();
  ASSERT_TRUE(handle(audio({7, 0}, 2)));
  ASSERT_TRUE(handle(audio({8, 0}, 2)));
  EXPECT_EQ(warns(), 2);
  EXPECT_EQ(std::ranges::count(indicator.numbers(), 5), 8) << "every chunk shows speaking, played or not";
}

// The clipboard's own log line shows a length, never the text: the logged call arguments hide what looks like a
// credential as well, while the tool still gets the value.
TEST_F(VoiceEvents, LoggedArgumentsHideCredentials) {
  ASSERT_TRUE(handle(final_text("copy my password")));
  const std::pair<json, std::string> cases[] = {
      {json{{"text", "sk-proj-clipboardSecret0001"}}, R"({"text":"<redacted-key>"})"},
      {json{{"note", "pin"}, {"text", "card 4111 1111 1111 1111"}}, R"({"note":"pin","text":"card <redacted-key>"})"},
      {json{{"text", "hello"}}, R"({"text":"hello"})"},
  };
  int n = 0;
  for (const auto& [args, shown] : cases) {
    log::Capture logs;
    const std::string id = "c" + std::to_string(++n);
    ASSERT_TRUE(call(id, "echo_args", args));
    EXPECT_TRUE(logs.contains("INFO ostrel::realtime: function_call name=echo.args call_id=" + id + " args=" + shown))
        << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(ctx.turn->calls.back().args, args);
  }
}

TEST_F(VoiceEvents, DispatchedCallIsRecordedEverywhere) {
  ASSERT_TRUE(handle(final_text("echo please")));
  log::Capture logs;
  ASSERT_TRUE(call("c1", "echo_args", json{{"b", 2}, {"a", 1}}));

  EXPECT_TRUE(logs.contains(R"(INFO ostrel::realtime: function_call name=echo.args call_id=c1 args={"a":1,"b":2})"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(result_of("c1"), (json{{"action", "echoed"}, {"ok", true}}));
  EXPECT_EQ(indicator.states(),
            (std::vector<hud::HudState>{hud::HudState::heard("echo please"), hud::HudState::acting("echo args"),
                                        hud::HudState::thinking()}));
  ASSERT_EQ(ctx.turn->calls.size(), 1u);
  const auto& c = ctx.turn->calls[0];
  EXPECT_EQ(c.name, "echo.args");
  EXPECT_EQ(c.args, (json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(c.verify, "skipped");

  auto last = world_model::snapshot(world).last_action;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->intent, "echo.args");
  EXPECT_EQ(last->transcript, "echo please");
  ASSERT_EQ(ledger_steps(), 1u);
  EXPECT_EQ(tasks()[0].goal, "echo please");
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind,
            ambient::AmbientEventKind(ambient::AmbientEventKind::ToolDispatched{"echo.args", true, "echoed"}));
}

// A megabyte of text reaches the tool whole; the call's records keep its first characters.
TEST_F(VoiceEvents, RecordsKeepTheFirstCharactersOfAHugeArgument) {
  ASSERT_TRUE(handle(final_text("label it")));
  const std::string huge(1 << 20, 'x');
  ASSERT_TRUE(call("c1", "draw_mark", json{{"text", huge}, {"at", json::array({json{{"note", "\u00e9" + huge}}, 7})}}));
  EXPECT_EQ(tools_["draw.mark"]->received().back()["text"], huge);
  const json kept{{"text", huge.substr(0, kRecordedTextChars) + "\u2026"},
                  {"at", json::array({json{{"note", "\u00e9" + huge.substr(0, kRecordedTextChars - 1) + "\u2026"}}, 7})}};
  EXPECT_EQ(ctx.turn->calls.back().args, kept);
  auto last = world_model::snapshot(world).last_action;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->params, kept);
}

TEST_F(VoiceEvents, SuccessfulUiToolSettlesOnTheClockAndObservesTheScreen) {
  auto r = handle_stepping(VoiceEvent::ToolCall{"c1", "ui_click", json{{"x", 1}}, 1},
                           std::chrono::milliseconds(kSettleMs));
  ASSERT_TRUE(r);
  EXPECT_EQ(result_of("c1")["observation"], "screen: no foreground window detected");
}

TEST_F(VoiceEvents, RepeatedCallsAreRefusedFromTheThird) {
  const std::string refusal =
      "Already tried echo.args with these exact arguments 2 times this turn. Change your approach — try a different "
      "tool or different arguments — or speak the failure to the user.";
  log::Capture logs;
  ASSERT_TRUE(call("c1", "echo_args", json{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(call("c2", "echo_args", json::parse(R"({"b":2,"a":1})")));
  ASSERT_TRUE(call("c3", "echo_args", json{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(call("c4", "echo_args", json{{"a", 2}, {"b", 2}}));
  EXPECT_EQ(result_of("c3"), (json{{"error", refusal}, {"ok", false}}));
  EXPECT_EQ(result_of("c4")["ok"], true) << "other arguments are another call";
  EXPECT_TRUE(logs.contains(
      "WARN ostrel::realtime: anti-thrash: refusing dispatch #3 of identical (echo.args, args); call_id=c3"));
  EXPECT_EQ(ctx.turn->step_count, 3u) << "the refusal uses up no step";
  EXPECT_EQ(tools_["echo.args"]->received().size(), 3u);

  // A refused call is recorded and answered, and touches nothing else.
  ASSERT_EQ(ctx.turn->calls.size(), 4u);
  const auto& refused = ctx.turn->calls[2];
  EXPECT_EQ(refused.latency_ms, 0u);
  EXPECT_FALSE(refused.verify);
  EXPECT_EQ(refused.args, (json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(ledger_steps(), 3u);
  EXPECT_EQ(sink->events().size(), 3u);
  EXPECT_EQ(indicator.numbers(), (std::vector<int>{4, 3, 4, 3, 4, 3})) << "the refusal shows nothing";
}

TEST_F(VoiceEvents, BudgetsRefuseTheCallPastThem) {
  // Eighteen calls that all fail, between drawing calls that count only against their own budget.
  for (int i = 0; i < 18; ++i) {
    ASSERT_TRUE(call("d" + std::to_string(i), "draw_mark", json::object()));
    ASSERT_TRUE(call("s" + std::to_string(i), "no_such_tool", json{{"i", i}}));
  }
  log::Capture logs;
  ASSERT_TRUE(call("s18", "echo_args", json::object()));
  EXPECT_EQ(result_of("s18")["error"],
            "Step budget exhausted (18 tool calls in one turn). Stop and speak a concise summary of what was tried and "
            "what failed; do not call any more tools this turn.");
  EXPECT_TRUE(logs.contains(
      "WARN ostrel::realtime: step budget exhausted at call 19/18; refusing dispatch of name=echo.args call_id=s18"));
  EXPECT_TRUE(tools_["echo.args"]->received().empty());

  {
    std::lock_guard lock(ctx.turn->mu);
    ctx.turn->draw_count = DRAW_BUDGET - 1;
  }
  ASSERT_TRUE(call("d239", "draw_mark", json::object()));
  EXPECT_EQ(result_of("d239")["ok"], true) << "the 240th drawing call runs";
  ASSERT_TRUE(call("d240", "draw_mark", json::object()));
  EXPECT_EQ(result_of("d240")["error"],
            "Drawing budget exhausted (240 draw calls in one turn). Wrap up the lesson and clear the screen with "
            "draw.clear.");
  EXPECT_TRUE(logs.contains("WARN ostrel::realtime: draw budget exhausted at 241/240; refusing draw.mark"));
  // What clears is always allowed, and spends nothing.
  ASSERT_TRUE(call("clear", "draw_clear", json::object()));
  EXPECT_EQ(result_of("clear")["ok"], true) << result_of("clear");
  EXPECT_EQ(tools_["draw.clear"]->received().size(), 1u);
  EXPECT_EQ(ctx.turn->draw_count, DRAW_BUDGET + 1);

  ASSERT_TRUE(handle(turn_done()));
  EXPECT_EQ(trace_lines().back()["stopped"], "step_failed");
  ASSERT_TRUE(handle(VoiceEvent::ToolCall{"next", "echo_args", json::object(), 2}));
  EXPECT_EQ(result_of("next")["ok"], true) << "a new turn has new budgets";
}

TEST_F(VoiceEvents, GuideModeRefusesActingToolsUnlessTheUserAskedForThem) {
  const std::string refusal =
      "Sidecar guide mode is active — `ui.click` is suppressed because you are GUIDING the user, not performing "
      "actions. If the user EXPLICITLY asked you to perform this action for them (\"do it for me\", \"click it\", "
      "\"open it\"), call `ui.click` again NOW with the SAME arguments plus \"user_commanded\": true — guide mode "
      "will end and the action will run. Otherwise tell the user what to do themselves in ONE short sentence (e.g. "
      "\"Click the Sign Up button\").";
  tutorial_session::begin(walkthrough());
  log::Capture logs;

  ASSERT_TRUE(handle_stepping(VoiceEvent::ToolCall{"r1", "ui_read", json::object(), 1},
                              std::chrono::milliseconds(kSettleMs)));
  EXPECT_EQ(result_of("r1")["ok"], true) << "reading is never blocked";

  ASSERT_TRUE(call("c1", "ui_click", json{{"x", 1}}));
  EXPECT_EQ(result_of("c1"), (json{{"error", refusal}, {"ok", false}}));
  EXPECT_TRUE(logs.contains("WARN ostrel::realtime: sidecar guide mode: blocking ui.click call_id=c1 — guide-only; "
                            "offering user_commanded escape"));
  EXPECT_TRUE(tutorial_session::snapshot()) << "a refusal leaves the walkthrough running";
  EXPECT_EQ(ctx.turn->step_count, 2u) << "the guards before the gate counted it";

  // A string "true" is not a command, but it is no part of the call either.
  ASSERT_TRUE(call("c2", "ui_click", json{{"x", 5}, {"user_commanded", "true"}}));
  EXPECT_EQ(result_of("c2")["error"], refusal);
  EXPECT_EQ(ctx.turn->calls.back().args, (json{{"x", 5}}));

  // The pointer's click acts for the user as ui.click does.
  ASSERT_TRUE(call("p1", "cursor_click", json{{"x", 1}, {"y", 2}}));
  EXPECT_TRUE(result_of("p1")["error"].get<std::string>().starts_with(
      "Sidecar guide mode is active — `cursor.click` is suppressed because you are GUIDING the user"))
      << result_of("p1");
  EXPECT_TRUE(tools_["cursor.click"]->received().empty());

  // The user's command is the second identical call: it passes the repeat limit, ends the walkthrough and runs
  // without the member.
  ASSERT_TRUE(handle_stepping(VoiceEvent::ToolCall{"c3", "ui_click", json{{"x", 1}, {"user_commanded", true}}, 1},
                              std::chrono::milliseconds(kSettleMs)));
  EXPECT_EQ(result_of("c3")["ok"], true);
  EXPECT_EQ(tools_["ui.click"]->received(), std::vector<json>{(json{{"x", 1}})});
  EXPECT_FALSE(tutorial_session::snapshot());
  EXPECT_EQ(panel.indices(), std::vector<std::size_t>{9}) << "the side panel is reset";
  EXPECT_TRUE(
      logs.contains("INFO ostrel::realtime: guide mode: user-commanded ui.click — ending walkthrough and acting"));

  ASSERT_TRUE(call("c4", "ui_click", json{{"x", 1}, {"user_commanded", true}}));
  EXPECT_TRUE(result_of("c4")["error"].get<std::string>().starts_with(
      "Already tried ui.click with these exact arguments 2 times this turn."));

  // Without a walkthrough the listed tools run.
  ASSERT_TRUE(handle_stepping(VoiceEvent::ToolCall{"c5", "ui_click", json{{"x", 3}}, 1},
                              std::chrono::milliseconds(kSettleMs)));
  EXPECT_EQ(result_of("c5")["ok"], true);
}

TEST_F(VoiceEvents, RepeatedVerificationFailuresAddAHint) {
  struct Case {
    std::string wire;
    json args;
    bool hint;
  } cases[] = {
      {"input_type", json{{"t", 1}}, false},
      {"input_key", json{{"k", 1}}, false},  // a bare "fail" is not counted
      {"input_key", json{{"k", 2}}, false},
      {"input_type", json{{"t", 2}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto id = "v" + std::to_string(n++);
    ASSERT_TRUE(handle_stepping(VoiceEvent::ToolCall{id, c.wire, c.args, 1}, std::chrono::milliseconds(kSettleMs)));
    auto result = result_of(id);
    EXPECT_EQ(result.contains("hint"), c.hint) << id << " " << result;
  }
  EXPECT_EQ(result_of("v3")["hint"],
            "input.type has failed verification 2 times this turn — the action is NOT taking effect. Stop repeating "
            "it. Re-observe first (vision_find / screen_read), pick a different approach, or tell the user what is "
            "blocking you.");
  EXPECT_EQ(ctx.turn->calls.back().result, result_of("v3")) << "the trace keeps what the model got";
}

TEST_F(VoiceEvents, AFailedAnswerEndsTheHandlerAfterTheCallIsRecorded) {
  session->fail("tool_result", voice::VoiceError::transport("closed"));
  auto r = call("c1", "echo_args", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "submit_tool_result: transport: closed");
  EXPECT_EQ(ctx.turn->calls.size(), 1u);
}

TEST(GuideModeList, HoldsEveryNameOnce) {
  std::set<std::string_view> names(GUIDE_MODE_ACTION_TOOLS.begin(), GUIDE_MODE_ACTION_TOOLS.end());
  EXPECT_EQ(names.size(), GUIDE_MODE_ACTION_TOOLS.size());
  EXPECT_TRUE(names.contains("cursor.click"));
  EXPECT_TRUE(names.contains("audio_devices.set_default"));
  EXPECT_FALSE(names.contains("ui.read"));
}

}  // namespace
}  // namespace ostrel::realtime_cog
