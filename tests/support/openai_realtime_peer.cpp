#include "tests/support/openai_realtime_peer.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "core/voice/base64.hpp"

namespace ostrel::testing {

namespace openai_realtime {

namespace {
Json typed(const char* type) { return {{"type", type}}; }
Json with(const char* type, const char* key, Json value) { return {{"type", type}, {key, std::move(value)}}; }
}  // namespace

Json session_updated() { return with("session.updated", "session", {{"type", "realtime"}}); }
Json error(std::string type, std::string message) {
  return with("error", "error", {{"type", std::move(type)}, {"message", std::move(message)}});
}
Json speech_started() { return typed("input_audio_buffer.speech_started"); }
Json input_transcript_delta(std::string text) {
  return with("conversation.item.input_audio_transcription.delta", "delta", std::move(text));
}
Json input_transcript_completed(std::string text, std::string item_id) {
  auto event = with("conversation.item.input_audio_transcription.completed", "transcript", std::move(text));
  if (!item_id.empty()) event["item_id"] = std::move(item_id);
  return event;
}
Json response_created() { return with("response.created", "response", {{"status", "in_progress"}}); }
Json transcript_delta(std::string text) { return with("response.output_audio_transcript.delta", "delta", std::move(text)); }
Json text_delta(std::string text) { return with("response.output_text.delta", "delta", std::move(text)); }
Json audio_delta(const std::vector<std::uint8_t>& pcm) {
  return with("response.output_audio.delta", "delta", voice::base64::encode(pcm));
}
Json function_call(std::string call_id, std::string name, const Json& args) {
  return {{"type", "response.function_call_arguments.done"},
          {"call_id", std::move(call_id)},
          {"name", std::move(name)},
          {"arguments", args.dump()}};
}
Json response_cancelled() { return typed("response.cancelled"); }
Json response_done(std::string status) { return with("response.done", "response", {{"status", std::move(status)}}); }

}  // namespace openai_realtime

struct OpenAIRealtimePeer::State {
  std::mutex mu;
  struct Conn {
    bool update_seen = false;
    std::size_t step = 0;
    std::optional<std::string> running;  // the id of the response under way
    bool starting = false;               // a response.create was taken; its response.created is not sent yet
    std::size_t responses = 0;
    std::size_t errors = 0;
    std::size_t items = 0;
    std::string last_item;  // the input item committed last
  };
  std::map<const WsConnection*, Conn> conns;

  // With `mu` held: what an event the peer sends starts or ends. The ids the service puts on its events are
  // filled in where the script leaves them out: a response's id on response.created and response.done and
  // response_id on the events of the response under way; the item_id of the input item committed last on its
  // transcription events.
  static void sent(Conn& c, nlohmann::json& event) {
    const auto type = event.is_object() ? event.value("type", "") : "";
    if (type == "response.created" || type == "response.done") {
      if (!event.contains("response") || !event["response"].is_object()) event["response"] = nlohmann::json::object();
      auto& response = event["response"];
      if (response.value("id", "").empty()) {
        if (type == "response.created" || !c.running) {
          response["id"] = "resp_" + std::to_string(++c.responses);
        } else {
          response["id"] = *c.running;
        }
      }
      c.starting = false;
      if (type == "response.created") {
        c.running = response["id"].get<std::string>();
      } else if (c.running == response["id"].get<std::string>()) {
        c.running.reset();
      }
    } else if (type.starts_with("response.") && !event.contains("response_id") && c.running) {
      event["response_id"] = *c.running;
    } else if (type.starts_with("conversation.item.input_audio_transcription.") && !event.contains("item_id")) {
      event["item_id"] = c.last_item;
    }
  }
  // The service names each committed input item.
  static nlohmann::json committed(Conn& c) {
    nlohmann::json event = {{"type", "input_audio_buffer.committed"},
                            {"previous_item_id", c.last_item.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.last_item)},
                            {"item_id", "item_" + std::to_string(++c.items)}};
    c.last_item = event["item_id"].get<std::string>();
    return event;
  }
  // The service's invalid_request_error for a client event it refuses, word for word.
  static nlohmann::json refusal(Conn& c, const nlohmann::json& refused, const char* code, std::string message) {
    nlohmann::json client_id = refused.is_object() && refused.contains("event_id") ? refused["event_id"] : nullptr;
    return {{"type", "error"},
            {"event_id", "event_" + std::to_string(++c.errors)},
            {"error",
             {{"type", "invalid_request_error"},
              {"code", code},
              {"message", std::move(message)},
              {"param", nullptr},
              {"event_id", client_id}}}};
  }
};

OpenAIRealtimePeer::OpenAIRealtimePeer() : OpenAIRealtimePeer(Options{}) {}

OpenAIRealtimePeer::OpenAIRealtimePeer(Options options)
    : options_(std::move(options)),
      state_(std::make_shared<State>()),
      server_(WsServerOptions{options_.tls, options_.read_limit, options_.refuse_status}) {
  server_.on_message([this](WsConnection& c, const std::string& msg) { on_message(c, msg); });
}

void OpenAIRealtimePeer::on_message(WsConnection& c, const std::string& msg) {
  std::vector<nlohmann::json> replies;
  {
    std::lock_guard lock(state_->mu);
    auto& st = state_->conns[&c];
    if (!st.update_seen) {
      st.update_seen = true;
      switch (options_.on_update) {
        case OnSessionUpdate::Updated:
          replies.push_back(openai_realtime::session_updated());
          [[fallthrough]];
        case OnSessionUpdate::Silent:
          for (const auto& m : options_.after_update) replies.push_back(m);
          break;
        case OnSessionUpdate::Close: c.close(options_.close_code, options_.close_reason); return;
        case OnSessionUpdate::Drop: c.drop(); return;
      }
    } else {
      auto parsed = nlohmann::json::parse(msg, nullptr, false);
      const auto type = parsed.is_object() ? parsed.value("type", "") : "";
      if (type == "response.create" && st.running && !options_.overlapping_responses) {
        replies.push_back(State::refusal(st, parsed, "conversation_already_has_active_response",
                                         "Conversation already has an active response in progress: " + *st.running +
                                             ". Wait until the response is finished before creating a new one."));
      } else if (type == "response.cancel" && !st.running && !st.starting) {
        replies.push_back(State::refusal(st, parsed, "response_cancel_not_active",
                                         "Cancellation failed: no active response found"));
      } else {
        if (type == "input_audio_buffer.commit") replies.push_back(State::committed(st));
        // The service starts the response as it reads the create, before its response.created goes out.
        if (type == "response.create") st.starting = true;
        if (st.step < steps_.size()) {
          const auto& when = steps_[st.step].when;
          if (when.empty() || type == when) {
            const auto& step = steps_[st.step++].reply;
            replies.insert(replies.end(), step.begin(), step.end());
          }
        }
      }
    }
    for (auto& r : replies) State::sent(st, r);
  }
  for (const auto& r : replies) c.send_json(r);
}

std::string OpenAIRealtimePeer::endpoint() const { return server_.url("/v1/realtime"); }
std::string OpenAIRealtimePeer::ca_file() const { return server_.ca_file(); }

void OpenAIRealtimePeer::script(std::vector<Step> steps) {
  std::lock_guard lock(state_->mu);
  steps_ = std::move(steps);
}

std::shared_ptr<WsConnection> OpenAIRealtimePeer::connection(std::size_t index) const {
  auto c = server_.wait_connection(index);
  if (!c) ADD_FAILURE() << "the OpenAI realtime peer saw no connection " << index;
  return c;
}

void OpenAIRealtimePeer::send(const nlohmann::json& event, std::optional<std::size_t> conn) {
  std::size_t index = conn ? *conn : (server_.connection_count() == 0 ? 0 : server_.connection_count() - 1);
  if (auto c = connection(index)) {
    nlohmann::json filled = event;
    {
      std::lock_guard lock(state_->mu);
      State::sent(state_->conns[c.get()], filled);
    }
    c->send_json(filled);
  }
}

std::vector<std::string> OpenAIRealtimePeer::client_messages(std::size_t conn) const {
  auto c = connection(conn);
  return c ? c->messages() : std::vector<std::string>{};
}

std::vector<std::string> OpenAIRealtimePeer::client_types(std::size_t conn) const {
  std::vector<std::string> out;
  for (const auto& m : client_messages(conn)) {
    auto parsed = nlohmann::json::parse(m, nullptr, false);
    out.push_back(parsed.is_object() ? parsed.value("type", "") : "");
  }
  return out;
}

std::string OpenAIRealtimePeer::wait_client_message(std::size_t index, std::size_t conn) const {
  auto c = connection(conn);
  if (!c) return {};
  auto m = c->wait_message(index);
  if (!m) {
    ADD_FAILURE() << "the OpenAI realtime peer did not receive client event " << index;
    return {};
  }
  return *m;
}

}  // namespace ostrel::testing
