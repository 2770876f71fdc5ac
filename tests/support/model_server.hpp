#pragma once
// The text and vision model services on 127.0.0.1: Gemini generateContent and OpenAI-compatible chat
// completions, each route answering as scripted and recording every request.
//
//   testing::ModelServer models;
//   models.gemini("gemini-x", testing::ModelServer::gemini_reply("{\"a\":1}"));
//   models.chat(testing::ModelServer::chat_reply("hello"));   // at {chat_base_url()}/chat/completions
//   ... point the client at models.base_url() (Gemini origin) or models.chat_base_url() ...
#include <string>
#include <string_view>

#include "tests/support/http_server.hpp"

namespace ostrel::testing {

class ModelServer : public HttpServer {
 public:
  // "/v1beta/models/{model}:generateContent"
  static std::string gemini_path(std::string_view model);
  static constexpr const char* kChatPath = "/v1/chat/completions";
  // The chat-completions base URL of this server: base_url() + "/v1".
  std::string chat_base_url() const { return base_url() + "/v1"; }

  // Replies in each service's shape carrying one text.
  static HttpReply gemini_reply(std::string text);
  static HttpReply chat_reply(std::string text);

  void gemini(std::string_view model, HttpReply reply) { route(gemini_path(model), std::move(reply)); }
  void chat(HttpReply reply) { route(kChatPath, std::move(reply)); }
};

}  // namespace ostrel::testing
