#pragma once
// A local peer that speaks the Gemini live protocol as the service does: it waits for `setup`, answers
// `setupComplete` (or, as scripted, stays silent, closes or drops), then plays a per-test script of server
// messages and records every client message of every connection.
//
//   testing::GeminiLivePeer peer;                               // ws://; {.tls = true} for wss://
//   testing::ScopedEnv env("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str());
//   peer.script({{Trigger::UserText, {gemini_live::tool_call({{"c1", "notes_add", {{"text", "x"}}}})}},
//                {Trigger::ToolResponse, {gemini_live::model_text("done"), gemini_live::turn_complete()}}});
//   ... connect, talk ...
//   peer.wait_client_message(1);       // second client message of the first connection, as JSON text
//   peer.send(gemini_live::go_away("5s"));   // at any moment, to the newest connection
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ws_server.hpp"

namespace ostrel::testing {

// Builders of the service's messages.
namespace gemini_live {
using Json = nlohmann::json;
struct Call {
  std::string id;
  std::string name;
  Json args = Json::object();
};
Json setup_complete();
Json model_text(std::string text);
// `pcm` is sent base64-encoded as inline audio/pcm;rate=24000 data.
Json model_audio(const std::vector<std::uint8_t>& pcm);
Json model_parts(Json parts);  // serverContent.modelTurn.parts as given
Json input_transcription(std::string text);
Json output_transcription(std::string text);
Json interrupted();
Json turn_complete();
Json tool_call(std::vector<Call> calls);
Json tool_call_cancellation(std::vector<std::string> ids);
Json go_away(std::string time_left);
}  // namespace gemini_live

class GeminiLivePeer {
 public:
  // What the peer does with the client's first message (the `setup`).
  enum class OnSetup {
    Complete,  // answers {"setupComplete":{}}
    Silent,    // answers nothing
    Close,     // sends a Close frame (`close_code`, `close_reason`)
    Drop,      // cuts the connection without a Close frame
  };
  struct Options {
    bool tls = false;
    OnSetup on_setup = OnSetup::Complete;
    std::uint16_t close_code = 1000;
    std::string close_reason;
    // Stop reading after this many client messages (a service that never answers the client's Close).
    std::optional<std::size_t> read_limit;
    // Messages sent right after `setupComplete` (or in its place when on_setup is Silent).
    std::vector<nlohmann::json> after_setup;
    // With on_setup Complete: closes each connection (`close_code`, `close_reason`) right after its answer, as a
    // service does that takes sessions and then refuses to serve them.
    bool close_after_setup = false;
  };

  // Which client message lets the next scripted step go out.
  enum class Trigger {
    UserText,      // clientContent with turnComplete true
    Context,       // clientContent with turnComplete false
    ActivityStart, // realtimeInput.activityStart
    Audio,         // realtimeInput.audio
    ActivityEnd,   // realtimeInput.activityEnd
    ToolResponse,  // toolResponse
    Any,           // any message after the setup
  };
  struct Step {
    Trigger when;
    std::vector<nlohmann::json> reply;
  };

  GeminiLivePeer();
  explicit GeminiLivePeer(Options options);

  // The endpoint to put into GEMINI_LIVE_ENDPOINT: the service's path on this server.
  std::string endpoint() const;
  std::string ca_file() const;

  // Each connection plays the script from its first step: a step goes out when the next client message
  // matches its trigger, steps are used once and in order. Set before clients connect.
  void script(std::vector<Step> steps);

  // Sends a message to connection `conn` (default: the newest) from the test's thread.
  void send(const nlohmann::json& message, std::optional<std::size_t> conn = std::nullopt);

  // Client messages of connection `conn`, the `setup` first.
  std::vector<std::string> client_messages(std::size_t conn = 0) const;
  // Waits for client message `index` of connection `conn`; fails the test (and returns "") on time-out.
  std::string wait_client_message(std::size_t index, std::size_t conn = 0) const;
  std::shared_ptr<WsConnection> connection(std::size_t index = 0) const;
  // The credential connection `conn` came with, percent-decoded as the service reads its query: the value of
  // `key` or `access_token`; none when the query has neither or does not parse.
  std::optional<std::string> credential(std::size_t conn = 0) const;
  WsServer& server() { return server_; }

 private:
  void on_message(WsConnection& c, const std::string& msg);
  Options options_;
  std::vector<Step> steps_;
  struct State;
  std::shared_ptr<State> state_;
  WsServer server_;  // last: it stops (and its handlers with it) before the script goes away
};

}  // namespace ostrel::testing
