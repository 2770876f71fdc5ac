// The client events of the OpenAI realtime session, compared as whole wire texts.
#include <gtest/gtest.h>

#include "core/voice/realtime/openai.hpp"

namespace ostrel::voice::realtime::openai {
namespace {

constexpr const char* kAudioBlock =
    R"("audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},"transcription":{"language":"en","model":"whisper-1"},"turn_detection":null},"output":{"format":{"rate":24000,"type":"audio/pcm"},"voice":"alloy"}},)";

TEST(OpenAIWire, SessionUpdate) {
  tools::ToolSpec lock{"system.lock", "Locks.", Json::parse(R"({"type":"object","properties":{}})"), true};
  tools::ToolSpec open{"apps.open", "Opens.", Json::parse(R"({"type":"object","anyOf":[{"required":["a"]}]})"), false};
  const std::string lock_tool =
      R"({"description":"Locks.","name":"system_lock","parameters":{"additionalProperties":false,"properties":{},"type":"object"},"type":"function"})";
  const std::string open_tool =
      R"({"description":"Opens.","name":"apps_open","parameters":{"additionalProperties":false,"properties":{},"type":"object"},"type":"function"})";

  struct Case {
    const char* what;
    SessionSetup setup;
    std::string wire;
  } cases[] = {
      {"audio session with context and two tools in registry order",
       {"Be brief.", "user: Ana", {"audio"}, "alloy", "medium", {lock, open}},
       std::string(R"({"session":{)") + kAudioBlock +
           R"("instructions":"Be brief.\n\n## SESSION CONTEXT\nuser: Ana","output_modalities":["audio"],"reasoning":{"effort":"medium"},"tool_choice":"auto","tools":[)" +
           lock_tool + "," + open_tool + R"(],"type":"realtime"},"type":"session.update"})"},
      {"text session: no audio block, empty context gives the persona alone",
       {"Be brief.", "", {"text"}, "alloy", "low", {lock}},
       R"({"session":{"instructions":"Be brief.","output_modalities":["text"],"reasoning":{"effort":"low"},"tool_choice":"auto","tools":[)" +
           lock_tool + R"(],"type":"realtime"},"type":"session.update"})"},
      {"AUDIO in capitals still asks for audio; empty effort and registry are sent as they are",
       {"P", "", {"AUDIO"}, "alloy", "", {}},
       std::string(R"({"session":{)") + kAudioBlock +
           R"("instructions":"P","output_modalities":["AUDIO"],"reasoning":{"effort":""},"tool_choice":"auto","tools":[],"type":"realtime"},"type":"session.update"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_update_event(c.setup), c.wire) << c.what;
}

TEST(OpenAIWire, ClientEvents) {
  const std::uint8_t pcm[] = {0x00, 0x01, 0xfe, 0xff, 0x10};
  struct Case {
    const char* what;
    std::string wire;
    const char* expected;
  } cases[] = {
      {"audio in padded base64", audio_append_event(pcm), R"({"audio":"AAH+/xA=","type":"input_audio_buffer.append"})"},
      {"one byte of audio", audio_append_event(std::span(pcm, 1)), R"({"audio":"AA==","type":"input_audio_buffer.append"})"},
      {"three bytes need no padding", audio_append_event(std::span(pcm, 3)),
       R"({"audio":"AAH+","type":"input_audio_buffer.append"})"},
      {"user text", user_text_event("what's \"this\"?"),
       R"({"item":{"content":[{"text":"what's \"this\"?","type":"input_text"}],"role":"user","type":"message"},"type":"conversation.item.create"})"},
      {"context as a system message", context_event(""),
       R"({"item":{"content":[{"text":"","type":"input_text"}],"role":"system","type":"message"},"type":"conversation.item.create"})"},
      {"tool output is a string holding JSON", tool_output_event("call_7", R"({"ok":true})"),
       R"({"item":{"call_id":"call_7","output":"{\"ok\":true}","type":"function_call_output"},"type":"conversation.item.create"})"},
      {"broken UTF-8 is repaired, not refused", user_text_event("a\xff"),
       "{\"item\":{\"content\":[{\"text\":\"a\xef\xbf\xbd\",\"type\":\"input_text\"}],\"role\":\"user\",\"type\":\"message\"},\"type\":\"conversation.item.create\"}"},
      {"bare event", bare_event("response.create"), R"({"type":"response.create"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wire, c.expected) << c.what;
}

}  // namespace
}  // namespace ostrel::voice::realtime::openai
