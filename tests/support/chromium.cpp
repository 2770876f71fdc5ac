#include "tests/support/chromium.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;

std::string chromium_program() {
  // The program itself, not the distribution's wrapper script, which adds flags of its own.
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

Chromium& Chromium::shared() {
  static Chromium chrome;
  return chrome;
}

Chromium::Chromium() = default;

Chromium::~Chromium() {
  if (process_) {
    process_->signal_group(SIGTERM);
    process_->wait(5000);
  }
}

bool Chromium::running() const { return process_ && !endpoint_.empty(); }

void Chromium::kill() {
  if (!process_) return;
  // Its helper processes go with it, as they do when the browser crashes.
  process_->signal_group(SIGKILL);
  process_->wait(5000);
  process_.reset();
  endpoint_.clear();
}

std::string Chromium::start() {
  if (running()) return {};
  const std::string program = chromium_program();
  if (program.empty()) return "Chromium is not installed (Debian package chromium; scripts/setup installs it)";
  profile_ = std::make_unique<TempDir>();
  std::vector<std::string> argv = {program,
                                   "--headless",
                                   "--remote-debugging-port=0",
                                   "--remote-debugging-address=127.0.0.1",
                                   "--user-data-dir=" + profile_->path().string(),
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-gpu",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-domain-reliability",
                                   "--no-pings",
                                   "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                   "about:blank"};
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  // Chromium keeps its single-instance socket in a folder of the system's temporary folder and leaves it there
  // when it is killed; inside the profile it goes with the profile.
  const fs::path own_temp = profile_->path() / "tmp";
  fs::create_directory(own_temp);
  process_ = std::make_unique<ChildProcess>(argv, EnvChanges{{"TMPDIR", own_temp.string()}});
  const fs::path port_file = profile_->path() / "DevToolsActivePort";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(port_file);
    int port = 0;
    if (in >> port && port > 0) {
      endpoint_ = "http://127.0.0.1:" + std::to_string(port);
      return {};
    }
    if (::kill(process_->pid(), 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string err = process_->err();
  process_.reset();
  return "Chromium did not open its DevTools port: " + err.substr(0, 2000);
}

}  // namespace ostrel::testing
