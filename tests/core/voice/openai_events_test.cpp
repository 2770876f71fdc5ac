// How the OpenAI realtime server events become voice events: transcripts, audio, tool calls, and the rule that
// decides when a turn is over.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/voice/realtime/openai.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/voice_events.hpp"

namespace ostrel::voice::realtime::openai {
namespace {

// Feeds server events through one reader state. Lines "+pending" and "+turn" stand for the session's
// operations moving its counters between two server events.
struct Reader {
  ServerEvents state;
  std::atomic<std::uint64_t> turn{0};
  std::atomic<std::uint32_t> pending{0};
  std::vector<std::string> readiness;

  std::vector<std::string> feed(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line == "+pending") {
        ++pending;
        continue;
      }
      if (line == "+turn") {
        ++turn;
        continue;
      }
      auto outcome = state.on_text(line, turn, pending);
      if (outcome.readiness) readiness.push_back(*outcome.readiness ? "ready" : outcome.readiness->error().text());
      for (const auto& e : outcome.events) out.push_back(testing::show(e));
    }
    return out;
  }
};

constexpr const char* kCreated = R"({"type":"response.created","response":{}})";
constexpr const char* kDone = R"({"type":"response.done","response":{}})";

TEST(OpenAIServerEvents, TurnsEndByTheResponseRule) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> events;
    std::uint32_t pending_after;
  } cases[] = {
      {"spoken turn without tools ends once, with the reply deltas joined",
       {"+pending", "+turn", R"({"type":"input_audio_buffer.speech_started"})",
        R"({"type":"conversation.item.input_audio_transcription.delta","delta":"open "})",
        R"({"type":"conversation.item.input_audio_transcription.delta","delta":"notes"})", kCreated,
        R"({"type":"response.output_audio_transcript.delta","delta":"Open"})",
        R"({"type":"response.output_audio.delta","delta":"AAH/"})",
        R"({"type":"response.audio_transcript.delta","delta":"ing."})", kDone},
       {"speech[1]", "user[1] open  conf=0 final=false", "user[1] notes conf=0 final=false", "reply[1] Open", "audio[1] 3 bytes",
        "reply[1] ing.", "done[1] user=open notes reply=Opening. calls=0"},
       0},
      {"two calls in one response; the turn ends at the last response that called nothing",
       {"+pending", "+turn", kCreated,
        R"({"type":"response.function_call_arguments.done","call_id":"c1","name":"apps_open","arguments":"{\"name\":\"notepad\"}"})",
        R"({"type":"response.function_call_arguments.done","call_id":"c2","name":"system_lock","arguments":"{}"})",
        kDone, "+pending", "+pending", kCreated, kDone, kCreated,
        R"({"type":"response.output_text.delta","delta":"Done."})", kDone},
       {R"(call[1] id=c1 name=apps_open args={"name":"notepad"})", "call[1] id=c2 name=system_lock args={}", "reply[1] Done.",
        "done[1] user= reply=Done. calls=2"},
       0},
      {"a response still pending holds the turn open",
       {"+pending", "+pending", kCreated, R"({"type":"response.text.delta","delta":"a"})", kDone, kCreated,
        R"({"type":"response.text.delta","delta":"b"})", kDone},
       {"reply[0] a", "reply[0] b", "done[0] user= reply=ab calls=0"},
       0},
      {"response.done with nothing pending stays at 0 and ends the turn",
       {kDone},
       {"done[0] user= reply= calls=0"},
       0},
      {"a cancelled reply is handed out once; the user text carries into the next turn",
       {"+pending", "+turn", R"({"type":"conversation.item.input_audio_transcription.delta","delta":"hi"})", kCreated,
        R"({"type":"response.output_text.delta","delta":"Hel"})", R"({"type":"response.cancelled"})", kDone,
        "+pending", kCreated, R"({"type":"response.output_text.delta","delta":"Yes?"})", kDone},
       {"user[1] hi conf=0 final=false", "reply[1] Hel", "interrupted[1] Hel", "reply[1] Yes?",
        "done[1] user=hi reply=Yes? calls=0"},
       0},
      {"response.created clears a cancel that no response.done consumed",
       {R"({"type":"response.cancelled"})", kCreated, kDone},
       {"interrupted[0] ", "done[0] user= reply= calls=0"},
       0},
      {"completed transcriptions stand in for missing deltas",
       {"+pending", "+turn",
        R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"what time"})",
        R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"is it"})", kCreated, kDone},
       {"user[1] what time conf=1 final=true", "user[1] is it conf=1 final=true", "done[1] user=what time is it reply= calls=0"},
       0},
      {"deltas win over the completed transcript of the same speech",
       {"+pending", R"({"type":"conversation.item.input_audio_transcription.delta","delta":"hello"})",
        R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"Hello."})", kDone},
       {"user[0] hello conf=0 final=false", "user[0] Hello. conf=1 final=true", "done[0] user=hello reply= calls=0"},
       0},
      {"completed text of one turn does not leak into the next",
       {R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"one"})", kDone, kDone},
       {"user[0] one conf=1 final=true", "done[0] user=one reply= calls=0", "done[0] user= reply= calls=0"},
       0},
      {"fields of the wrong type are left out",
       {R"({"type":"conversation.item.input_audio_transcription.delta","delta":5})",
        R"({"type":"response.output_text.delta"})", R"({"type":"response.output_text.delta","delta":""})",
        R"({"type":"response.output_audio.delta","delta":null})",
        R"({"type":"response.output_audio.delta","delta":""})",
        R"({"type":"conversation.item.input_audio_transcription.completed","transcript":7})"},
       {"reply[0] ", "audio[0] 0 bytes", "user[0]  conf=1 final=true"},
       0},
      {"tool arguments: missing, empty, broken and non-text",
       {R"({"type":"response.function_call_arguments.done","call_id":"a","name":"x"})",
        R"({"type":"response.function_call_arguments.done","call_id":"b","name":"x","arguments":""})",
        R"({"type":"response.function_call_arguments.done","call_id":"c","name":"x","arguments":"{nope"})",
        R"({"type":"response.function_call_arguments.done","arguments":{"a":1}})"},
       {"call[0] id=a name=x args={}", "call[0] id=b name=x args=null", "call[0] id=c name=x args=null", "call[0] id= name= args={}"},
       0},
      {"arguments or a whole event nested too deep are malformed",
       {R"({"type":"response.function_call_arguments.done","call_id":"d","name":"x","arguments":")" +
            testing::deep_array() + "\"}",
        R"({"type":"response.output_text.delta","delta":"lost","pad":)" + testing::deep_array() + "}"},
       {"call[0] id=d name=x args=null"},
       0},
  };
  for (const auto& c : cases) {
    Reader r;
    EXPECT_EQ(r.feed(c.lines), c.events) << c.what;
    EXPECT_EQ(r.pending.load(), c.pending_after) << c.what;
    EXPECT_TRUE(r.readiness.empty()) << c.what;
  }
}

TEST(OpenAIServerEvents, ErrorsAndReadiness) {
  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> events;
    std::vector<std::string> readiness;
  } cases[] = {
      {"session.updated answers readiness", R"({"type":"session.updated","session":{}})", {}, {"ready"}},
      {"error with type and message", R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})",
       {"error[0] backend: bad"}, {"backend: invalid_request_error: bad"}},
      {"error without type", R"({"type":"error","error":{"message":"Missing bearer"}})",
       {"error[0] backend: Missing bearer"}, {"backend: Missing bearer"}},
      {"error without message", R"({"type":"error","error":{"type":"server_error","message":3}})",
       {"error[0] backend: (no message)"}, {"backend: server_error: (no message)"}},
      {"error without an error object", R"({"type":"error"})", {"error[0] backend: (no message)"},
       {"backend: (no message)"}},
      {"a cancel that crossed the response's end",
       R"({"type":"error","event_id":"event_1","error":{"type":"invalid_request_error","code":"response_cancel_not_active",)"
       R"("message":"Cancellation failed: no active response found","param":null,"event_id":null}})",
       {}, {}},
  };
  for (const auto& c : cases) {
    Reader r;
    EXPECT_EQ(r.feed({c.line}), c.events) << c.what;
    EXPECT_EQ(r.readiness, c.readiness) << c.what;
  }
}

TEST(OpenAIServerEvents, LogsWhatItDoesNotTurnIntoEvents) {
  ASSERT_TRUE(log::set_filter("ostrel::voice::openai=debug"));
  log::Capture capture;
  Reader r;
  auto events = r.feed({"not json", "[1,2]", R"({"no":"type"})", R"({"type":"response.mystery"})",
                        R"({"type":"rate_limits.updated","rate_limits":[]})",
                        R"({"type":"response.output_audio.delta","delta":"AB=C"})",
                        R"({"type":"response.function_call_arguments.done","call_id":"c9","name":"apps_open"})",
                        R"({"type":"error","error":{"type":"server_error","message":"overloaded"}})", "+pending",
                        kDone});
  EXPECT_EQ(events, (std::vector<std::string>{"call[0] id=c9 name=apps_open args={}",
                                              "error[0] backend: overloaded"}));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "DEBUG ostrel::voice::openai: unhandled event: ",
                                 "DEBUG ostrel::voice::openai: unhandled event: ",
                                 "DEBUG ostrel::voice::openai: unhandled event: response.mystery",
                                 "DEBUG ostrel::voice::openai: rate_limits.updated",
                                 "WARN ostrel::voice::openai: audio.delta base64 decode failed: invalid byte 61, offset 2",
                                 "INFO ostrel::voice::openai: tool_call name=apps_open call_id=c9",
                                 "WARN ostrel::voice::openai: server error type=server_error message=overloaded",
                                 "DEBUG ostrel::voice::openai: response.done — pending_after=0 had_tool=true cancelled=false",
                             }));
}

TEST(OpenAIServerEvents, EventsCarryTheTurnReadForTheirMessage) {
  Reader r;
  auto events = r.feed({R"({"type":"conversation.item.input_audio_transcription.delta","delta":"a"})", "+turn",
                        R"({"type":"conversation.item.input_audio_transcription.delta","delta":"b"})", "+turn",
                        R"({"type":"response.output_text.delta","delta":"c"})"});
  EXPECT_EQ(events, (std::vector<std::string>{"user[0] a conf=0 final=false", "user[1] b conf=0 final=false", "reply[2] c"}));
}

}  // namespace
}  // namespace ostrel::voice::realtime::openai
