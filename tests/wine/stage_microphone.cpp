// The Windows stage's microphone: the only writer of the FIFO that PulseAudio's pipe source reads. A pipe source
// delivers nothing while nobody writes, but a real microphone gives sound all the time, so this writes silence at
// the stream's rate (24 kHz mono s16le, 20 ms at a time) whenever the tests say nothing. What the tests write into
// the input FIFO goes on as it comes, whole and in order; silence starts again only once the input has been quiet
// for a while, so a test's writer that is a little late never gets a gap put into its speech.
//
// A pipe source reads nothing while nobody records, where a real microphone's sound from then is gone: a program
// that starts recording must not get the seconds said before it started. So the FIFO holds at most one chunk,
// and once the sound server has read nothing for a while only the newest chunk waits here.
//
// What still waits for the sound server (here and in its FIFO) is how late the stage's microphone hands sound on:
// <input fifo>.lag holds it, in whole milliseconds, as of at most 50 ms ago.
//
//   ostrel_stage_microphone <input fifo> <pipe source fifo>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kChunkBytes = 24000 / 50 * 2;
// How long the input must have been quiet before silence is written again.
constexpr auto kQuietBeforeSilence = 300ms;
// How long the sound server may read nothing before it counts as not recording. While a program records it takes
// each chunk within milliseconds; between two programs' streams it reads nothing for the best part of a second.
constexpr auto kNobodyRecords = 300ms;

// Replaces `file` with `text` at once: a reader sees the old text or the new.
void publish(const std::string& file, const std::string& text) {
  const std::string part = file + ".part";
  FILE* f = std::fopen(part.c_str(), "w");
  if (!f) return;
  const bool written = std::fputs(text.c_str(), f) >= 0;
  if (std::fclose(f) == 0 && written) std::rename(part.c_str(), file.c_str());
}

// Bytes written into the FIFO that the sound server has not read yet.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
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
  // What waits for the FIFO, oldest first.
  std::deque<char> pending;
  char odd = 0;
  bool has_odd = false;  // half a sample left from the last read
  auto last_input = Clock::now() - kQuietBeforeSilence;
  auto next = Clock::now();
  // When the sound server was last seen keeping up, and what the FIFO holds unless it has read since.
  auto last_read = Clock::now();
  int held = 0;
  const std::string lag_file = std::string(argv[1]) + ".lag";
  long published = -1;
  auto published_at = Clock::now();
  publish(lag_file, "0\n");
  for (;;) {
    const auto now = Clock::now();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    pollfd p{in, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait > 0 ? static_cast<int>(std::min<long long>(wait, 5)) : 0);
    if (ready > 0) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n > 0) {
        last_input = Clock::now();
        // Whole samples only: a sample split over two reads goes on once both halves are there.
        if (has_odd) pending.push_back(odd);
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
        has_odd = (pending.size() % 2) != 0;
        if (has_odd) {
          odd = pending.back();
          pending.pop_back();
        }
      }
    }
    if (Clock::now() >= next) {
      next += 20ms;
      // Far behind (a stalled machine): go on from now rather than pour out the missed silence at once.
      if (Clock::now() - next > 200ms) next = Clock::now() + 20ms;
      if (Clock::now() - last_input >= kQuietBeforeSilence) pending.insert(pending.end(), silence.begin(), silence.end());
    }
    const int in_fifo = unread(out);
    // An empty FIFO has nothing waiting for a reader, however long ago the last write was.
    if (in_fifo < held || in_fifo == 0) last_read = Clock::now();
    held = in_fifo;
    // At most every 50 ms: the lag moves by a chunk each time one comes and goes.
    const long lag = static_cast<long>((pending.size() + static_cast<std::size_t>(in_fifo)) / 48);
    if (lag != published && Clock::now() - published_at >= 50ms) {
      publish(lag_file, std::to_string(lag) + "\n");
      published = lag;
      published_at = Clock::now();
    }
    // Nobody records: only the newest chunk is kept, for whoever starts reading.
    if (Clock::now() - last_read > kNobodyRecords && pending.size() > kChunkBytes)
      pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(kChunkBytes));
    // One chunk at a time into an empty FIFO: the sound server takes each as it comes.
    if (pending.empty() || in_fifo > 0) continue;
    const std::vector<char> bytes(pending.begin(),
                                  pending.begin() + static_cast<std::ptrdiff_t>(std::min(pending.size(), kChunkBytes)));
    const ssize_t n = ::write(out, bytes.data(), bytes.size());
    if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
    if (n > 0) {
      pending.erase(pending.begin(), pending.begin() + n);
      held = in_fifo + static_cast<int>(n);
    }
  }
}
