#include "platform/sim/errors.hpp"

namespace ostrel::platform::sim {

SimErrorText::SimErrorText()
    : texts_{
          {0x80004005u, "Unspecified error"},
          {0x80070005u, "Access is denied."},
          {0x80070006u, "The handle is invalid."},
          {0x80070008u, "Not enough memory resources are available to process this command."},
          {0x80070057u, "The parameter is incorrect."},
          {0x80070490u, "Element not found."},
          {0x80131509u, "Operation is not valid due to the current state of the object."},
          {0x800700AAu, "The requested resource is in use."},
          {0x80070581u, "Hot key is already registered."},
          {0x8007058Au, "Thread does not have a clipboard open."},
          {0x800705B4u, "This operation returned because the timeout period expired."},
      } {}

std::string SimErrorText::message(std::uint32_t hresult) {
  std::lock_guard lock(mu_);
  auto it = texts_.find(hresult);
  return it == texts_.end() ? std::string() : it->second;
}

void SimErrorText::set_message(std::uint32_t hresult, std::string text) {
  std::lock_guard lock(mu_);
  texts_[hresult] = std::move(text);
}

}  // namespace ostrel::platform::sim
