#pragma once
#include <map>
#include <mutex>

#include "platform/errors.hpp"

namespace ostrel::platform::sim {

// The system's messages for the codes the stand-in reports; codes without a message give none, as the audio
// engine's own codes do on a real desktop.
class SimErrorText : public ErrorText {
 public:
  SimErrorText();
  std::string message(std::uint32_t hresult) override;
  void set_message(std::uint32_t hresult, std::string text);

 private:
  std::mutex mu_;
  std::map<std::uint32_t, std::string> texts_;
};

}  // namespace ostrel::platform::sim
