// A first run without an account or API key: a local stand-in for the Gemini live service answers one typed
// request with a short scripted exchange, and the real program runs that request against it on the stand-in
// desktop, in a fresh profile folder.
//
//   ostrel-demo <path of ostrel-windows> [words of the request...]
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

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using ostrel::testing::GeminiLivePeer;
  if (argc < 2) {
    std::fprintf(stderr, "usage: ostrel-demo <path of ostrel-windows> [request...]\n");
    return 2;
  }
  std::vector<std::string> words(argv + 2, argv + argc);
  if (words.empty()) words = {"what", "did", "I", "do", "today"};

  char tmpl[] = "/tmp/ostrel-demo-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path profile(tmpl);
  ostrel::testing::write_settings(profile, "demo-key-seen-only-by-the-local-peer");

  GeminiLivePeer peer;
  peer.script(ostrel::testing::demo_exchange());

  std::printf("[demo] local Gemini live stand-in at %s\n[demo] profile folder %s\n", peer.endpoint().c_str(),
              profile.c_str());
  std::fflush(stdout);

  pid_t pid = fork();
  if (pid == 0) {
    setenv("USERPROFILE", profile.c_str(), 1);
    setenv("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str(), 1);
    std::vector<char*> args;
    args.push_back(argv[1]);
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    execv(argv[1], args.data());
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
