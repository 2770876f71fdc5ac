#include "tests/support/model_server.hpp"

namespace ostrel::testing {

std::string ModelServer::gemini_path(std::string_view model) {
  return "/v1beta/models/" + std::string(model) + ":generateContent";
}

HttpReply ModelServer::gemini_reply(std::string text) {
  using Json = nlohmann::json;
  return HttpReply::json(Json{{"candidates", Json::array({Json{{"content", Json{{"parts", Json::array({Json{{"text", text}}})},
                                                                                 {"role", "model"}}},
                                                               {"finishReason", "STOP"}}})}});
}

HttpReply ModelServer::chat_reply(std::string text) {
  using Json = nlohmann::json;
  return HttpReply::json(Json{{"choices", Json::array({Json{{"index", 0},
                                                            {"message", Json{{"content", text}, {"role", "assistant"}}},
                                                            {"finish_reason", "stop"}}})},
                              {"object", "chat.completion"}});
}

}  // namespace ostrel::testing
