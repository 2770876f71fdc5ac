#include "tests/support/gemini_live_peer.hpp"

#include <map>
#include <mutex>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "core/voice/base64.hpp"

namespace ostrel::testing {

namespace gemini_live {

Json setup_complete() { return {{"setupComplete", Json::object()}}; }
Json model_parts(Json parts) { return {{"serverContent", {{"modelTurn", {{"parts", std::move(parts)}}}}}}; }
Json model_text(std::string text) { return model_parts(Json::array({Json{{"text", std::move(text)}}})); }
Json model_audio(const std::vector<std::uint8_t>& pcm) {
  return model_parts(Json::array(
      {Json{{"inlineData", {{"mimeType", "audio/pcm;rate=24000"}, {"data", voice::base64::encode(pcm)}}}}}));
}
Json input_transcription(std::string text) {
  return {{"serverContent", {{"inputTranscription", {{"text", std::move(text)}}}}}};
}
Json output_transcription(std::string text) {
  return {{"serverContent", {{"outputTranscription", {{"text", std::move(text)}}}}}};
}
Json interrupted() { return {{"serverContent", {{"interrupted", true}}}}; }
Json turn_complete() { return {{"serverContent", {{"turnComplete", true}}}}; }
Json tool_call(std::vector<Call> calls) {
  Json fc = Json::array();
  for (auto& c : calls) fc.push_back({{"id", c.id}, {"name", c.name}, {"args", c.args}});
  return {{"toolCall", {{"functionCalls", std::move(fc)}}}};
}
Json tool_call_cancellation(std::vector<std::string> ids) { return {{"toolCallCancellation", {{"ids", ids}}}}; }
Json go_away(std::string time_left) { return {{"goAway", {{"timeLeft", std::move(time_left)}}}}; }

}  // namespace gemini_live

namespace {

bool matches(GeminiLivePeer::Trigger t, const nlohmann::json& m) {
  using T = GeminiLivePeer::Trigger;
  auto has = [&](const char* outer, const char* inner) {
    return m.is_object() && m.contains(outer) && m[outer].is_object() && m[outer].contains(inner);
  };
  switch (t) {
    case T::Any: return true;
    case T::UserText: return has("clientContent", "turnComplete") && m["clientContent"]["turnComplete"] == true;
    case T::Context: return has("clientContent", "turnComplete") && m["clientContent"]["turnComplete"] == false;
    case T::ActivityStart: return has("realtimeInput", "activityStart");
    case T::Audio: return has("realtimeInput", "audio");
    case T::ActivityEnd: return has("realtimeInput", "activityEnd");
    case T::ToolResponse: return m.is_object() && m.contains("toolResponse");
  }
  return false;
}

}  // namespace

struct GeminiLivePeer::State {
  std::mutex mu;
  struct Conn {
    bool setup_seen = false;
    std::size_t step = 0;
  };
  std::map<const WsConnection*, Conn> conns;
};

GeminiLivePeer::GeminiLivePeer() : GeminiLivePeer(Options{}) {}

GeminiLivePeer::GeminiLivePeer(Options options)
    : options_(std::move(options)),
      state_(std::make_shared<State>()),
      server_(WsServerOptions{options_.tls, options_.read_limit, std::nullopt}) {
  server_.on_message([this](WsConnection& c, const std::string& msg) { on_message(c, msg); });
}

void GeminiLivePeer::on_message(WsConnection& c, const std::string& msg) {
  std::vector<nlohmann::json> replies;
  bool refuse = false;
  {
    std::lock_guard lock(state_->mu);
    auto& st = state_->conns[&c];
    if (!st.setup_seen) {
      st.setup_seen = true;
      switch (options_.on_setup) {
        case OnSetup::Complete:
          replies.push_back(gemini_live::setup_complete());
          refuse = options_.close_after_setup;
          [[fallthrough]];
        case OnSetup::Silent:
          for (const auto& m : options_.after_setup) replies.push_back(m);
          break;
        case OnSetup::Close: c.close(options_.close_code, options_.close_reason); return;
        case OnSetup::Drop: c.drop(); return;
      }
    } else if (st.step < steps_.size()) {
      auto parsed = nlohmann::json::parse(msg, nullptr, false);
      if (!parsed.is_discarded() && matches(steps_[st.step].when, parsed)) replies = steps_[st.step++].reply;
    }
  }
  for (const auto& r : replies) c.send_json(r);
  if (refuse) c.close(options_.close_code, options_.close_reason);
}

std::string GeminiLivePeer::endpoint() const {
  return server_.url("/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent");
}
std::string GeminiLivePeer::ca_file() const { return server_.ca_file(); }

void GeminiLivePeer::script(std::vector<Step> steps) {
  std::lock_guard lock(state_->mu);
  steps_ = std::move(steps);
}

std::shared_ptr<WsConnection> GeminiLivePeer::connection(std::size_t index) const {
  auto c = server_.wait_connection(index);
  if (!c) ADD_FAILURE() << "the Gemini live peer saw no connection " << index;
  return c;
}

std::optional<std::string> GeminiLivePeer::credential(std::size_t conn) const {
  auto c = connection(conn);
  if (!c) return std::nullopt;
  auto target = boost::urls::parse_origin_form(c->target());
  if (!target) return std::nullopt;
  for (const auto& param : target->params()) {
    if (param.has_value && (param.key == "key" || param.key == "access_token")) return std::string(param.value);
  }
  return std::nullopt;
}

void GeminiLivePeer::send(const nlohmann::json& message, std::optional<std::size_t> conn) {
  std::size_t index = conn ? *conn : (server_.connection_count() == 0 ? 0 : server_.connection_count() - 1);
  if (auto c = connection(index)) c->send_json(message);
}

std::vector<std::string> GeminiLivePeer::client_messages(std::size_t conn) const {
  auto c = connection(conn);
  return c ? c->messages() : std::vector<std::string>{};
}

std::string GeminiLivePeer::wait_client_message(std::size_t index, std::size_t conn) const {
  auto c = connection(conn);
  if (!c) return {};
  auto m = c->wait_message(index);
  if (!m) {
    ADD_FAILURE() << "the Gemini live peer did not receive client message " << index;
    return {};
  }
  return *m;
}

}  // namespace ostrel::testing
