// How the OpenAI realtime server events become voice events: transcripts, audio, tool calls, and the rule that
// decides when a turn is over.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/voice/realtime/openai.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/voice_events.hpp"

namespace ostrel::voice::realtime::openai {
namespace {

// Feeds server events through one reader state. Lines "+spoken", "+typed" and "+result" stand for the session
// asking for a response between two server events: for a spoken turn (its audio committed), a typed one, or
// the turn of the response asked for last (a tool's result). A "+" line whose create waits for the running
// response adds "(owed)" to the output; the reader's own create at a response's end adds "(create)".
struct Reader {
  ServerEvents state;
  Responses rs;
  std::vector<std::string> readiness;

  std::vector<std::string> feed(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.starts_with("+")) {
        std::lock_guard lock(rs.mu);
        const TurnId turn = line == "+result" ? rs.turn : ++rs.last;
        if (!rs.ask(turn)) out.push_back("(owed)");
        if (line == "+spoken") rs.commits.push_back(turn);
        continue;
      }
      auto outcome = state.on_text(line, rs);
      if (outcome.readiness) readiness.push_back(*outcome.readiness ? "ready" : outcome.readiness->error().text());
      for (const auto& e : outcome.events) out.push_back(testing::show(e));
      if (outcome.create) out.push_back("(create)");
    }
    return out;
  }
};

std::string created(const char* id) { return fmt::format(R"({{"type":"response.created","response":{{"id":"{}"}}}})", id); }
std::string done(const char* id, const char* status = "completed") {
  return fmt::format(R"({{"type":"response.done","response":{{"id":"{}","status":"{}"}}}})", id, status);
}
std::string committed(const char* item) {
  return fmt::format(R"({{"type":"input_audio_buffer.committed","item_id":"{}"}})", item);
}
std::string heard(const char* item, const char* text) {
  return fmt::format(R"({{"type":"conversation.item.input_audio_transcription.completed","item_id":"{}","transcript":"{}"}})",
                     item, text);
}
std::string said(const char* response, const char* text) {
  return fmt::format(R"({{"type":"response.output_text.delta","response_id":"{}","delta":"{}"}})", response, text);
}

TEST(OpenAIServerEvents, TurnsEndByTheResponseRule) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  } cases[] = {
      {"spoken turn without tools ends with the reply deltas joined, its words still to come, then they come",
       {"+spoken", R"({"type":"input_audio_buffer.speech_started"})", committed("i1"),
        R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","delta":"open "})",
        R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","delta":"notes"})", created("r1"),
        R"({"type":"response.output_audio_transcript.delta","response_id":"r1","delta":"Open"})",
        R"({"type":"response.output_audio.delta","response_id":"r1","delta":"AAH/"})",
        R"({"type":"response.audio_transcript.delta","response_id":"r1","delta":"ing."})", done("r1"),
        heard("i1", "Open notes.")},
       {"speech[1]", "user[1] open  conf=0 final=false", "user[1] notes conf=0 final=false", "reply[1] Open",
        "audio[1] 3 bytes", "reply[1] ing.", "done[1] user=open notes reply=Opening. calls=0",
        "user[1] Open notes. conf=1 final=true"}},
      {"two calls in one response; the turn ends at the last response that called nothing",
       {"+typed", created("r1"),
        R"({"type":"response.function_call_arguments.done","response_id":"r1","call_id":"c1","name":"apps_open","arguments":"{\"name\":\"notepad\"}"})",
        R"({"type":"response.function_call_arguments.done","response_id":"r1","call_id":"c2","name":"system_lock","arguments":"{}"})",
        done("r1"), "+result", "+result", created("r2"), done("r2"), created("r3"), said("r3", "Done."), done("r3")},
       {R"(call[1] id=c1 name=apps_open args={"name":"notepad"})", "call[1] id=c2 name=system_lock args={}", "(owed)",
        "(create)", "reply[1] Done.", "done[1] user= reply=Done. calls=2"}},
      {"a cancelled reply is handed out once; the next turn has its own words",
       {"+spoken", committed("i1"), heard("i1", "hi"), created("r1"), said("r1", "Hel"),
        R"({"type":"response.cancelled","response_id":"r1"})", done("r1", "cancelled"), "+typed", created("r2"),
        said("r2", "Yes?"), done("r2")},
       {"user[1] hi conf=1 final=true", "reply[1] Hel", "interrupted[1] Hel", "reply[2] Yes?",
        "done[2] user= reply=Yes? calls=0"}},
      {"a response ended before it started (a cancel reached it first) ends its turn as cut",
       {"+typed", R"({"type":"response.done","response":{"id":"r9","status":"cancelled"}})", "+typed", created("r2"),
        said("r2", "ok"), done("r2")},
       {"interrupted[1] ", "reply[2] ok", "done[2] user= reply=ok calls=0"}},
      {"the end of a response not followed changes nothing",
       {"+typed", created("r1"), R"({"type":"response.done","response":{"id":"r0","status":"cancelled"}})",
        said("r1", "still here"), done("r1")},
       {"reply[1] still here", "done[1] user= reply=still here calls=0"}},
      {"words that come after the answer: each turn's end says they are to come, and each turn keeps its own",
       {"+spoken", committed("i1"), created("r1"), said("r1", "One."), done("r1"), "+spoken", committed("i2"),
        heard("i1", "first"), created("r2"), said("r2", "Two."), done("r2"), heard("i2", "second")},
       {"reply[1] One.", "done[1] user= reply=One. calls=0", "user[1] first conf=1 final=true", "reply[2] Two.",
        "done[2] user= reply=Two. calls=0", "user[2] second conf=1 final=true"}},
      {"a failed transcription tells that the words of a turn that has ended are in, and empty",
       {"+spoken", committed("i1"), created("r1"), said("r1", "Hm?"), done("r1"),
        R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i1"})"},
       {"reply[1] Hm?", "done[1] user= reply=Hm? calls=0", "user[1]  conf=1 final=true"}},
      {"a turn asked for over a running one is asked for at its end, and its events carry it",
       {"+typed", created("r1"), said("r1", "a"), "+typed", said("r1", "b"), done("r1"), created("r2"),
        said("r2", "c"), done("r2")},
       {"reply[1] a", "(owed)", "reply[1] b", "done[1] user= reply=ab calls=0", "(create)", "reply[2] c",
        "done[2] user= reply=c calls=0"}},
      {"audio and words of a response this session never saw created are no answer's",
       {"+typed", created("r1"), R"({"type":"response.output_audio.delta","response_id":"r9","delta":"AQA="})",
        said("r9", "ghost"), said("r1", "real"),
        R"({"type":"response.output_audio.delta","response_id":"r1","delta":"AQA="})", done("r1")},
       {"reply[1] real", "audio[1] 2 bytes", "done[1] user= reply=real calls=0"}},
      {"fields of the wrong type are left out",
       {R"({"type":"conversation.item.input_audio_transcription.delta","delta":5})",
        R"({"type":"response.output_text.delta"})", R"({"type":"response.output_text.delta","delta":""})",
        R"({"type":"response.output_audio.delta","delta":null})",
        R"({"type":"response.output_audio.delta","delta":""})",
        R"({"type":"conversation.item.input_audio_transcription.completed","transcript":7})"},
       {"reply[0] ", "audio[0] 0 bytes", "user[0]  conf=1 final=true"}},
      {"tool arguments: missing, empty, broken and non-text",
       {R"({"type":"response.function_call_arguments.done","call_id":"a","name":"x"})",
        R"({"type":"response.function_call_arguments.done","call_id":"b","name":"x","arguments":""})",
        R"({"type":"response.function_call_arguments.done","call_id":"c","name":"x","arguments":"{nope"})",
        R"({"type":"response.function_call_arguments.done","arguments":{"a":1}})"},
       {"call[0] id=a name=x args={}", "call[0] id=b name=x args=null", "call[0] id=c name=x args=null", "call[0] id= name= args={}"}},
      {"arguments or a whole event nested too deep are malformed",
       {R"({"type":"response.function_call_arguments.done","call_id":"d","name":"x","arguments":")" +
            testing::deep_array() + "\"}",
        R"({"type":"response.output_text.delta","delta":"lost","pad":)" + testing::deep_array() + "}"},
       {"call[0] id=d name=x args=null"}},
  };
  for (const auto& c : cases) {
    Reader r;
    EXPECT_EQ(r.feed(c.lines), c.events) << c.what;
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
                        R"({"type":"error","error":{"type":"server_error","message":"overloaded"}})", "+typed",
                        created("r1"), done("r1")});
  EXPECT_EQ(events, (std::vector<std::string>{"call[0] id=c9 name=apps_open args={}",
                                              "error[0] backend: overloaded", "done[1] user= reply= calls=0"}));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "DEBUG ostrel::voice::openai: unhandled event: ",
                                 "DEBUG ostrel::voice::openai: unhandled event: ",
                                 "DEBUG ostrel::voice::openai: unhandled event: response.mystery",
                                 "DEBUG ostrel::voice::openai: rate_limits.updated",
                                 "WARN ostrel::voice::openai: audio.delta base64 decode failed: invalid byte 61, offset 2",
                                 "INFO ostrel::voice::openai: tool_call name=apps_open call_id=c9",
                                 "WARN ostrel::voice::openai: server error type=server_error message=overloaded",
                                 "DEBUG ostrel::voice::openai: response.created",
                                 "DEBUG ostrel::voice::openai: response.done — had_tool=false cancelled=false",
                             }));
}

// A refused response.create (a response the session did not see start runs) is no error: the turn is asked for
// again at that response's end.
TEST(OpenAIServerEvents, ARefusedCreateIsAskedAgainNotReported) {
  Reader r;
  auto events = r.feed(
      {"+typed",
       R"({"type":"error","event_id":"event_1","error":{"type":"invalid_request_error","code":"conversation_already_has_active_response",)"
       R"("message":"Conversation already has an active response in progress: resp_0.","param":null,"event_id":null}})",
       R"({"type":"response.done","response":{"id":"resp_0","status":"completed"}})", created("r1"), said("r1", "Hi."),
       done("r1")});
  EXPECT_EQ(events, (std::vector<std::string>{"(create)", "reply[1] Hi.", "done[1] user= reply=Hi. calls=0"}));
  EXPECT_TRUE(r.readiness.empty());
}

}  // namespace
}  // namespace ostrel::voice::realtime::openai
