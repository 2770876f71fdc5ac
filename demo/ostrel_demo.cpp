// A first run without an account or API key: a local stand-in for the Gemini live service answers one typed
// request with a short scripted exchange, and the real program runs that request against it on the stand-in
// desktop, in a fresh profile folder.
//
//   ostrel-demo [--wine <Wine loader>] <path of ostrel-windows> [words of the request...]
//
// With --wine the program is ostrel-windows.exe, run by that loader (Wine's wine64) in the Wine prefix that
// WINEPREFIX names; Wine gives it the prefix's own profile folder, so that is the demo's profile folder.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/demo_exchange.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/settings_file.hpp"

namespace {

// The Wine user's profile folder in the prefix, %USERPROFILE% of every program Wine runs there.
std::filesystem::path wine_profile() {
  const char* prefix = std::getenv("WINEPREFIX");
  std::error_code ec;
  if (prefix && *prefix)
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(prefix) / "drive_c" / "users", ec))
      if (e.is_directory() && e.path().filename() != "Public") return e.path();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using ostrel::testing::GeminiLivePeer;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string wine;
  if (args.size() >= 2 && args[0] == "--wine") {
    wine = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0].starts_with("--")) {
    std::fprintf(stderr, "usage: ostrel-demo [--wine <Wine loader>] <path of ostrel-windows> [request...]\n");
    return 2;
  }
  std::string program = args[0];
  std::vector<std::string> words(args.begin() + 1, args.end());
  if (words.empty()) words = {"what", "did", "I", "do", "today"};

  char tmpl[] = "/tmp/ostrel-demo-XXXXXX";
  fs::path profile = wine.empty() ? fs::path() : wine_profile();
  if (!wine.empty() && profile.empty()) {
    std::fprintf(stderr, "ostrel-demo: WINEPREFIX names no Wine prefix with a user profile\n");
    return 1;
  }
  if (wine.empty()) {
    if (!mkdtemp(tmpl)) {
      std::perror("mkdtemp");
      return 1;
    }
    profile = tmpl;
  }
  ostrel::testing::write_settings(profile, "demo-key-seen-only-by-the-local-peer");

  GeminiLivePeer peer;
  peer.script(ostrel::testing::demo_exchange());

  std::printf("[demo] local Gemini live stand-in at %s\n[demo] profile folder %s\n", peer.endpoint().c_str(),
              profile.c_str());
  std::fflush(stdout);

  pid_t pid = fork();
  if (pid == 0) {
    if (wine.empty()) setenv("USERPROFILE", profile.c_str(), 1);
    setenv("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str(), 1);
    std::vector<char*> child;
    if (!wine.empty()) child.push_back(wine.data());
    child.push_back(program.data());
    for (auto& w : words) child.push_back(w.data());
    child.push_back(nullptr);
    execv(child[0], child.data());
    std::perror("execv");
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  std::printf("[demo] exit code %d; the turn is recorded in %s\n", code,
              (profile / ".ostrel" / "trace.jsonl").c_str());
  return code;
}
