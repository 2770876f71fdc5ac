#pragma once
// A WebSocket client connection for the realtime speech sessions: plain ws:// or wss:// (TLS verified against
// the system's trust store), one reader and serialised writers, text messages out, every kind of frame in.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"

namespace ostrel::voice::ws {

struct TlsOptions {
  // A PEM file of trust anchors added to the system store. Tests point it at their own test CA;
  // production leaves it empty. Verification is never switched off.
  std::string extra_trust_anchor_file;
};

struct Header {
  std::string name;
  std::string value;
};

struct ConnectError {
  enum class Stage {
    Request,  // the address could not be turned into an opening request
    Connect,  // resolving, TCP, TLS or the WebSocket handshake failed
  };
  Stage stage;
  std::string text;  // the library's words; may contain the address: callers mask credentials
};

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// One thing read from the socket.
struct Incoming {
  enum class Kind {
    Text,
    Binary,
    Close,  // the peer's close message; `close` holds its frame, or nothing when the frame had no code
    End,    // the stream ended without a close message
    Error,  // reading failed; `data` holds the error's text
  };
  Kind kind = Kind::End;
  std::string data;
  std::optional<CloseFrame> close;
};

class Socket;

// How long one write may take once the connection is open, on the injectable clock. A service that stops
// reading would otherwise hold the writer lock, and with it every later send, for ever; a write that runs out
// of time ends the connection.
inline constexpr std::chrono::milliseconds kWriteLimit{10'000};

// Tells that a task has ended: the task closes it when it finishes (it never carries an item).
using DoneSignal = kit::Channel<int>;
inline std::shared_ptr<DoneSignal> make_done_signal() { return DoneSignal::unbounded(); }
// Completes once the signal was closed; cancellable.
kit::Task<void> wait_done(std::shared_ptr<DoneSignal> done);

// Held while an operation writes its messages; releasing it lets the next writer in.
class WriteGuard {
 public:
  WriteGuard() = default;
  explicit WriteGuard(std::shared_ptr<kit::Channel<int>> sem) : sem_(std::move(sem)) {}
  WriteGuard(WriteGuard&& o) noexcept : sem_(std::move(o.sem_)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept {
    release();
    sem_ = std::move(o.sem_);
    return *this;
  }
  ~WriteGuard() { release(); }
  void release() {
    if (sem_) sem_->try_recv();
    sem_.reset();
  }

 private:
  std::shared_ptr<kit::Channel<int>> sem_;
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  virtual ~Socket() = default;

  // Opens ws:// or wss:// `url` (path and query sent as written) with the extra handshake headers.
  static kit::Task<std::expected<std::shared_ptr<Socket>, ConnectError>> connect(std::string url,
                                                                                 std::vector<Header> headers,
                                                                                 TlsOptions tls = {});

  // Waits for the next message. Only one reader at a time.
  virtual kit::Task<Incoming> read() = 0;

  // Takes the writer lock; hold the guard across all messages of one operation.
  kit::Task<WriteGuard> lock();
  // Sends one text message within kWriteLimit; the error is the library's text, or "write timed out after 10 s"
  // (the connection is then cut). Call with the writer lock held.
  virtual kit::Task<std::expected<void, std::string>> write_text(std::string text) = 0;
  // Sends a Close frame without code or reason, within kWriteLimit. Call with the writer lock held.
  virtual kit::Task<std::expected<void, std::string>> write_close() = 0;
  // Cuts the connection at once; a pending read then fails.
  virtual void cancel() = 0;

  // Close of a session: the Close frame under the writer lock (a failure is ignored), then a wait for the
  // reader's end of at most `wait_ms` on the injectable clock; after that the connection is cut and the wait
  // goes on until the reader has ended.
  kit::Task<void> close_and_wait(std::shared_ptr<DoneSignal> reader_done, std::int64_t wait_ms);

 protected:
  Socket() : sem_(kit::Channel<int>::bounded(1)) {}
  // Runs one write within kWriteLimit; when the time runs out the connection is cut.
  kit::Task<std::expected<void, std::string>> bounded(kit::Task<std::expected<void, std::string>> write);

 private:
  std::shared_ptr<kit::Channel<int>> sem_;
};

}  // namespace ostrel::voice::ws
