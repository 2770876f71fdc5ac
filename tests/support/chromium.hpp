#pragma once
// A real headless Chromium for the browser tools' tests: one per test process, started on first use with a
// DevTools port on the loopback address (the system picks it) and a temporary profile. Its host resolver knows
// no names, so no page it loads reaches beyond 127.0.0.1.
//
//   auto& chrome = testing::Chromium::shared();
//   ASSERT_EQ(chrome.start(), "");                     // the reason it could not start, e.g. not installed
//   browser::testing::set_endpoint(chrome.endpoint());
#include <memory>
#include <string>

namespace ostrel::testing {

class ChildProcess;
class TempDir;

class Chromium {
 public:
  // The process-wide instance; start() brings it up (and is a no-op while it runs).
  static Chromium& shared();
  ~Chromium();

  bool running() const;
  // "http://127.0.0.1:{port}"; empty when not running.
  std::string endpoint() const { return endpoint_; }
  // Ends the browser at once (SIGKILL), as a crash or the user closing it would.
  void kill();
  // Starts it again (a new port); the reason it could not is returned, empty on success.
  std::string start();

 private:
  Chromium();
  std::unique_ptr<TempDir> profile_;
  std::unique_ptr<ChildProcess> process_;
  std::string endpoint_;
};

// The path of the Chromium program, or empty when it is not installed.
std::string chromium_program();

}  // namespace ostrel::testing
