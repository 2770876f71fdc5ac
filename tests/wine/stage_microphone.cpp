// The Windows stage's microphone: the only writer of the FIFO that PulseAudio's pipe source reads. A pipe source
// delivers nothing while nobody writes, but a real microphone gives sound all the time, so this writes silence at
// the stream's rate (24 kHz mono s16le, 20 ms at a time) whenever the tests say nothing. What the tests write into
// the input FIFO goes on as it comes, whole and in order; silence starts again only once the input has been quiet
// for a while, so a test's writer that is a little late never gets a gap put into its speech.
//
//   ostrel_stage_microphone <input fifo> <pipe source fifo>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kChunkBytes = 24000 / 50 * 2;
// How long the input must have been quiet before silence is written again.
constexpr auto kQuietBeforeSilence = 300ms;

// Writes all of `data`, waiting while the pipe source's FIFO is full; false once the reader is gone.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 1000);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input fifo> <pipe source fifo>\n", argv[0]);
    return 2;
  }
  // Ends with the stage that started it, however the stage ends.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 0;
  ::signal(SIGPIPE, SIG_IGN);
  if (::mkfifo(argv[1], 0600) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "mkfifo %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  // Read and write: the input never reads as ended when a test closes its end.
  const int in = ::open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // Waits for the sound server to read, then never blocks on a full FIFO.
  const int out = in < 0 ? -1 : ::open(argv[2], O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0 || ::fcntl(out, F_SETFL, O_NONBLOCK) != 0) {
    std::fprintf(stderr, "open %s: %s\n", in < 0 ? argv[1] : argv[2], std::strerror(errno));
    return 1;
  }
  const std::vector<char> silence(kChunkBytes, 0);
  std::vector<char> buffer(65536);
  char odd = 0;
  bool has_odd = false;  // half a sample left from the last read
  auto last_input = Clock::now() - kQuietBeforeSilence;
  auto next = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    pollfd p{in, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait > 0 ? static_cast<int>(wait) : 0);
    if (ready > 0) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n > 0) {
        last_input = Clock::now();
        // Whole samples only: a sample split over two reads is written once both halves are there.
        std::vector<char> bytes;
        if (has_odd) bytes.push_back(odd);
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
        has_odd = bytes.size() % 2 != 0;
        if (has_odd) {
          odd = bytes.back();
          bytes.pop_back();
        }
        if (!write_all(out, bytes.data(), bytes.size())) return 0;
      }
      continue;
    }
    if (Clock::now() < next) continue;
    next += 20ms;
    // Far behind (a stalled machine): go on from now rather than pour out the missed silence at once.
    if (Clock::now() - next > 200ms) next = Clock::now() + 20ms;
    if (Clock::now() - last_input < kQuietBeforeSilence) continue;
    // Silence is dropped while the FIFO is full: nobody is reading then.
    if (::write(out, silence.data(), silence.size()) < 0 && errno != EAGAIN) return 0;
  }
}
