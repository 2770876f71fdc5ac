#pragma once
// A local peer that speaks the OpenAI realtime protocol as the service does: it waits for `session.update`,
// answers `session.updated` (or, as scripted, stays silent, closes or drops), then plays a per-test script of
// server events and records every client event of every connection. Like the service, it refuses a
// response.create while a response it started is still running, and a response.cancel while none runs (the
// refused event uses no scripted step); it names each committed input item (input_audio_buffer.committed) and
// puts the ids the service puts on its events where the script leaves them out: the response's id on
// response.created and response.done, response_id on the running response's events, item_id on transcripts.
//
//   testing::OpenAIRealtimePeer peer;                            // ws://; {.tls = true} for wss://
//   testing::ScopedEnv env("OPENAI_REALTIME_ENDPOINT", peer.endpoint().c_str());
//   peer.script({{"response.create", {openai_realtime::response_created(),
//                                     openai_realtime::function_call("c1", "notes_add", {{"text", "x"}}),
//                                     openai_realtime::response_done()}},
//                {"response.create", {openai_realtime::response_created(), openai_realtime::text_delta("ok"),
//                                     openai_realtime::response_done()}}});
//   ... connect, talk ...
//   peer.wait_client_message(2);                  // third client event of the first connection, as JSON text
//   peer.send(openai_realtime::error("server_error", "boom"));   // at any moment, to the newest connection
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ws_server.hpp"

namespace ostrel::testing {

// Builders of the service's events.
namespace openai_realtime {
using Json = nlohmann::json;
Json session_updated();
// {"type":"error","error":{"type":..., "message":...}}
Json error(std::string type, std::string message);
Json speech_started();
Json input_transcript_delta(std::string text);
// `item_id`: the input item the words are of; left out, the peer names the item committed last.
Json input_transcript_completed(std::string text, std::string item_id = {});
Json response_created();
// A fragment of the spoken answer's transcript (response.output_audio_transcript.delta).
Json transcript_delta(std::string text);
// A fragment of a text answer (response.output_text.delta).
Json text_delta(std::string text);
// `pcm` sent base64-encoded (response.output_audio.delta).
Json audio_delta(const std::vector<std::uint8_t>& pcm);
// response.function_call_arguments.done with the arguments as JSON text.
Json function_call(std::string call_id, std::string name, const Json& args = Json::object());
Json response_cancelled();
// `status`: "completed", or "cancelled" for a response ended by response.cancel.
Json response_done(std::string status = "completed");
}  // namespace openai_realtime

class OpenAIRealtimePeer {
 public:
  // What the peer does with the client's first event (the `session.update`).
  enum class OnSessionUpdate {
    Updated,  // answers session.updated
    Silent,   // answers nothing
    Close,    // sends a Close frame (`close_code`, `close_reason`)
    Drop,     // cuts the connection without a Close frame
  };
  struct Options {
    bool tls = false;
    OnSessionUpdate on_update = OnSessionUpdate::Updated;
    std::uint16_t close_code = 1000;
    std::string close_reason;
    // Stop reading after this many client events (a service that never answers the client's Close).
    std::optional<std::size_t> read_limit;
    // Refuse the WebSocket handshake with this HTTP status.
    std::optional<int> refuse_status;
    // Events sent right after the answer to session.update (before it when on_update is Silent: in its place).
    std::vector<nlohmann::json> after_update;
    // Take a response.create while a response runs (from the response.created the peer sent to its
    // response.done). The service refuses it with an error event and starts nothing; so does the peer unless set.
    bool overlapping_responses = false;
  };

  // A scripted step: sent when the next client event whose "type" equals `when` arrives ("" matches any
  // event after the session.update). Steps are used once and in order, per connection.
  struct Step {
    std::string when;
    std::vector<nlohmann::json> reply;
  };

  OpenAIRealtimePeer();
  explicit OpenAIRealtimePeer(Options options);

  // The endpoint to put into OPENAI_REALTIME_ENDPOINT: the service's path on this server.
  std::string endpoint() const;
  std::string ca_file() const;

  // Set before clients connect.
  void script(std::vector<Step> steps);

  // Sends an event to connection `conn` (default: the newest) from the test's thread.
  void send(const nlohmann::json& event, std::optional<std::size_t> conn = std::nullopt);

  // Client events of connection `conn`, the `session.update` first.
  std::vector<std::string> client_messages(std::size_t conn = 0) const;
  // Their "type" values, in order.
  std::vector<std::string> client_types(std::size_t conn = 0) const;
  // Waits for client event `index` of connection `conn`; fails the test (and returns "") on time-out.
  std::string wait_client_message(std::size_t index, std::size_t conn = 0) const;
  std::shared_ptr<WsConnection> connection(std::size_t index = 0) const;
  WsServer& server() { return server_; }

 private:
  void on_message(WsConnection& c, const std::string& msg);
  struct State;
  Options options_;
  std::shared_ptr<State> state_;
  std::vector<Step> steps_;
  WsServer server_;  // last: its thread, which runs on_message, stops first
};

}  // namespace ostrel::testing
