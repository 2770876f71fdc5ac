#pragma once
// A plain error value with a chain of causes, for operations whose failures are reported as text.
#include <expected>
#include <memory>
#include <string>

namespace ostrel::kit {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;
  // What failed, in a word, for a report that labels the failure ("config", "session", ...); empty: not said.
  std::string phase;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error inner)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}

  // The message followed by every cause, outermost first, joined by ": ".
  std::string chain() const {
    std::string out = message;
    for (auto c = cause.get(); c; c = c->cause.get()) {
      out += ": ";
      out += c->message;
    }
    return out;
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> fail(std::string msg, Error cause) {
  return std::unexpected(Error(std::move(msg), std::move(cause)));
}
// A failure labelled with what failed.
inline std::unexpected<Error> fail_in(std::string phase, std::string msg) {
  Error e(std::move(msg));
  e.phase = std::move(phase);
  return std::unexpected(std::move(e));
}

}  // namespace ostrel::kit
