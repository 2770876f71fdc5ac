#include "platform/sim/screen/messages.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>

namespace ostrel::platform::sim {

bool SimMessages::post(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::uintptr_t lparam) {
  if (auto own = post_to_own_window(hwnd, message, wparam, lparam)) return *own;
  // One window thread dispatches in queue order; a procedure may post again from within.
  std::lock_guard dispatch(dispatch_mu_);
  Procedure procedure;
  PostedMessage m{message, wparam, lparam};
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(hwnd);
    if (it == windows_.end() || !it->second.alive || it->second.refusing) {
      ++failed_;
      return false;
    }
    it->second.posted.push_back(m);
    procedure = it->second.procedure;
  }
  if (procedure) procedure(m);
  return true;
}

std::uint64_t SimMessages::create_message_window(Procedure procedure) {
  std::lock_guard lock(mu_);
  auto hwnd = next_hwnd_++;
  windows_[hwnd].procedure = std::move(procedure);
  return hwnd;
}

void SimMessages::destroy_window(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(hwnd); it != windows_.end()) it->second.alive = false;
}


std::vector<PostedMessage> SimMessages::posted(std::uint64_t hwnd) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? std::vector<PostedMessage>{} : it->second.posted;
}

std::size_t SimMessages::failed_posts() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace ostrel::platform::sim

namespace ostrel::platform::sim {

namespace {

// A thread of the process as the stand-in sees it: a number, and what to tell queues when it ends.
struct ThreadPresence {
  std::uint32_t id;
  std::vector<std::function<void()>> at_exit;
  ThreadPresence() {
    static std::atomic<std::uint32_t> next{0x1000};
    id = next.fetch_add(4);  // the system's thread ids are multiples of four
  }
  ~ThreadPresence() {
    for (auto& f : at_exit) f();
  }
};

ThreadPresence& this_thread_presence() {
  thread_local ThreadPresence presence;
  return presence;
}

// A call the system makes on a thread inside its message wait (a hook procedure).
struct SentCall {
  std::function<void()> call;
  bool finished = false;
  bool ran = false;
};

}  // namespace

struct SimMessages::Threads {
  struct Queue {
    std::deque<ThreadMessage> posted;
    std::deque<std::shared_ptr<SentCall>> sent;
    bool waiting = false;  // inside get_message with nothing left to take
  };
  // The program's own windows: the thread that made each, and its procedure.
  struct OwnWindow {
    std::uint32_t thread = 0;
    WindowProc procedure;
    bool refusing = false;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::uint32_t, Queue> queues;
  std::map<std::uint32_t, std::vector<ThreadMessage>> dispatched;
  std::map<std::uint64_t, OwnWindow> windows;

  void ended(std::uint32_t id) {
    std::lock_guard lock(mu);
    // A thread's windows go with it.
    std::erase_if(windows, [&](const auto& w) { return w.second.thread == id; });
    auto it = queues.find(id);
    if (it == queues.end()) return;
    for (auto& c : it->second.sent) c->finished = true;
    queues.erase(it);
    changed.notify_all();
  }
  // The window's entry while the window and its thread live; under `mu`.
  OwnWindow* live_window(std::uint64_t hwnd) {
    auto it = windows.find(hwnd);
    if (it == windows.end() || !queues.contains(it->second.thread)) return nullptr;
    return &it->second;
  }
};

SimMessages::SimMessages() : threads_(std::make_shared<Threads>()) {}

void SimMessages::set_refusing(std::uint64_t hwnd, bool refusing) {
  {
    std::lock_guard lock(mu_);
    if (auto it = windows_.find(hwnd); it != windows_.end()) it->second.refusing = refusing;
  }
  std::lock_guard lock(threads_->mu);
  if (auto it = threads_->windows.find(hwnd); it != threads_->windows.end()) it->second.refusing = refusing;
}

std::uint32_t SimMessages::current_thread_id() { return this_thread_presence().id; }

std::uint32_t SimMessages::ensure_queue() {
  auto& me = this_thread_presence();
  std::lock_guard lock(threads_->mu);
  if (!threads_->queues.contains(me.id)) {
    threads_->queues[me.id];
    me.at_exit.push_back([weak = std::weak_ptr<Threads>(threads_), id = me.id] {
      if (auto t = weak.lock()) t->ended(id);
    });
  }
  return me.id;
}

bool SimMessages::has_queue(std::uint32_t thread_id) const {
  std::lock_guard lock(threads_->mu);
  return threads_->queues.contains(thread_id);
}

std::optional<ThreadMessage> SimMessages::get_message() {
  const auto id = ensure_queue();
  std::unique_lock lock(threads_->mu);
  auto& q = threads_->queues.at(id);  // only this thread's end removes it
  for (;;) {
    if (!q.sent.empty()) {
      // Calls made on the thread come before its posted messages, as sent messages do.
      auto c = q.sent.front();
      q.sent.pop_front();
      q.waiting = false;
      lock.unlock();
      c->call();
      lock.lock();
      c->ran = true;
      c->finished = true;
      threads_->changed.notify_all();
      continue;
    }
    if (!q.posted.empty()) {
      auto m = q.posted.front();
      q.posted.pop_front();
      q.waiting = false;
      if (m.message == kWmQuit) return std::nullopt;
      return m;
    }
    q.waiting = true;
    threads_->changed.notify_all();
    threads_->changed.wait(lock);
  }
}

bool SimMessages::post_thread_message(std::uint32_t thread_id, std::uint32_t message, std::uint64_t wparam,
                                      std::uintptr_t lparam) {
  std::lock_guard lock(threads_->mu);
  auto it = threads_->queues.find(thread_id);
  if (it == threads_->queues.end()) return false;
  it->second.posted.push_back({0, message, wparam, lparam});
  threads_->changed.notify_all();
  return true;
}

std::optional<ThreadMessage> SimMessages::peek_message(std::uint64_t hwnd) {
  const auto id = ensure_queue();
  std::lock_guard lock(threads_->mu);
  auto& q = threads_->queues.at(id);
  auto it = std::find_if(q.posted.begin(), q.posted.end(),
                         [&](const ThreadMessage& m) { return hwnd != 0 && m.hwnd == hwnd; });
  if (it == q.posted.end()) return std::nullopt;
  ThreadMessage m = *it;
  q.posted.erase(it);
  return m;
}

void SimMessages::translate_dispatch(const ThreadMessage& message) {
  const auto id = current_thread_id();
  WindowProc procedure;
  {
    std::lock_guard lock(threads_->mu);
    if (message.hwnd == 0) {
      threads_->dispatched[id].push_back(message);
      return;
    }
    // The system dispatches only to the calling thread's own live windows.
    auto* w = threads_->live_window(message.hwnd);
    if (w == nullptr || w->thread != id) return;
    procedure = w->procedure;
  }
  if (procedure) procedure(message.hwnd, message.message, message.wparam, static_cast<std::intptr_t>(message.lparam));
}

std::optional<bool> SimMessages::post_to_own_window(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam,
                                     std::uintptr_t lparam) {
  std::lock_guard lock(threads_->mu);
  auto it = threads_->windows.find(hwnd);
  if (it == threads_->windows.end()) return std::nullopt;
  auto q = threads_->queues.find(it->second.thread);
  if (q != threads_->queues.end() && !it->second.refusing && q->second.posted.size() < kQueueLimit) {
    q->second.posted.push_back({hwnd, message, wparam, lparam});
    threads_->changed.notify_all();
    return true;
  }
  std::lock_guard count(mu_);
  ++failed_;
  return false;
}

std::intptr_t SimMessages::send(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam,
                                std::intptr_t lparam) {
  std::uint32_t thread = 0;
  {
    std::lock_guard lock(threads_->mu);
    auto* w = threads_->live_window(hwnd);
    if (w == nullptr) return 0;
    thread = w->thread;
  }
  std::intptr_t result = 0;
  call_on_thread(thread, [&] {
    WindowProc procedure;
    {
      // Looked up again on the window's thread: the window may have gone while the call waited.
      std::lock_guard lock(threads_->mu);
      auto* w = threads_->live_window(hwnd);
      if (w == nullptr) return;
      procedure = w->procedure;
    }
    if (procedure) result = procedure(hwnd, message, wparam, lparam);
  });
  return result;
}

void SimMessages::adopt_window(std::uint64_t hwnd, WindowProc procedure) {
  const auto thread = ensure_queue();
  std::lock_guard lock(threads_->mu);
  threads_->windows[hwnd] = {thread, std::move(procedure), false};
}

void SimMessages::forget_window(std::uint64_t hwnd) {
  std::lock_guard lock(threads_->mu);
  auto it = threads_->windows.find(hwnd);
  if (it == threads_->windows.end()) return;
  if (auto q = threads_->queues.find(it->second.thread); q != threads_->queues.end())
    std::erase_if(q->second.posted, [&](const ThreadMessage& m) { return m.hwnd == hwnd; });
  threads_->windows.erase(it);
  threads_->changed.notify_all();
}

std::optional<std::uint32_t> SimMessages::window_thread(std::uint64_t hwnd) const {
  std::lock_guard lock(threads_->mu);
  auto* w = threads_->live_window(hwnd);
  if (w == nullptr) return std::nullopt;
  return w->thread;
}

bool SimMessages::queue_timer(std::uint64_t hwnd, std::uint64_t timer_id) {
  std::lock_guard lock(threads_->mu);
  auto* w = threads_->live_window(hwnd);
  if (w == nullptr) return false;
  auto& q = threads_->queues.at(w->thread);
  const bool pending = std::ranges::any_of(q.posted, [&](const ThreadMessage& m) {
    return m.hwnd == hwnd && m.message == kWmTimer && m.wparam == timer_id;
  });
  if (!pending) {
    q.posted.push_back({hwnd, kWmTimer, timer_id, 0});
    threads_->changed.notify_all();
  }
  return true;
}

bool SimMessages::call_on_thread(std::uint32_t thread_id, std::function<void()> call) {
  if (thread_id == current_thread_id()) {
    call();
    return true;
  }
  auto c = std::make_shared<SentCall>();
  c->call = std::move(call);
  std::unique_lock lock(threads_->mu);
  auto it = threads_->queues.find(thread_id);
  if (it == threads_->queues.end()) return false;
  it->second.sent.push_back(c);
  threads_->changed.notify_all();
  threads_->changed.wait(lock, [&] { return c->finished; });
  return c->ran;
}

bool SimMessages::wait_idle(std::uint32_t thread_id, std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_->mu);
  bool idle = false;
  threads_->changed.wait_for(lock, limit, [&] {
    auto it = threads_->queues.find(thread_id);
    if (it == threads_->queues.end()) return true;
    idle = it->second.waiting && it->second.posted.empty() && it->second.sent.empty();
    return idle;
  });
  return idle;
}

bool SimMessages::wait_ended(std::uint32_t thread_id, std::chrono::milliseconds limit) {
  std::unique_lock lock(threads_->mu);
  return threads_->changed.wait_for(lock, limit, [&] { return !threads_->queues.contains(thread_id); });
}

std::vector<ThreadMessage> SimMessages::dispatched(std::uint32_t thread_id) const {
  std::lock_guard lock(threads_->mu);
  auto it = threads_->dispatched.find(thread_id);
  return it == threads_->dispatched.end() ? std::vector<ThreadMessage>{} : it->second;
}

}  // namespace ostrel::platform::sim
