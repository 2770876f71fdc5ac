// The session driver: opens the voice session (with retries), feeds it push-to-talk audio and turn commits,
// hands it every event, answers resets and background texts, and replaces it when it fails, ages or goes quiet.
#include <algorithm>
#include <array>
#include <deque>
#include <optional>

#include "core/context_layer/layer.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/voice/audio.hpp"
#include "platform/platform.hpp"
#include "daemon/hud/pointer.hpp"
#include "daemon/main.hpp"
#include "daemon/cognition/cog.hpp"
#include "daemon/cognition/driver.hpp"
#include "daemon/cognition/instructions.hpp"
#include "daemon/cognition/state.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::realtime_cog {

std::optional<std::uint64_t> rotate_after_secs(std::optional<std::uint64_t> limit_secs) {
  if (!limit_secs) return std::nullopt;
  const std::uint64_t limit = *limit_secs < 60 ? 0 : *limit_secs;
  return std::max<std::uint64_t>(limit > 60 ? limit - 60 : 0, 60);
}

std::string open_failure_notice(std::string_view error) {
  std::string lower(error);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has_any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != lower.npos; });
  };
  if (has_any({"quota", "limit", "budget"})) return "Voice limit reached for now — it resets automatically.";
  if (has_any({"401", "unauthorized", "api key", "apikey", "key is empty", "missing key"}))
    return "Sign-in problem — open the Tamrivo app and sign in.";
  return "Can't reach the voice service — check your internet; Tamrivo will retry on your next press.";
}

voice::Bytes encode_frame(const hud::AudioFrame& frame, bool resample_to_16k) {
  if (!resample_to_16k) return voice::make_bytes(voice::audio::to_le_bytes(frame.samples));
  return voice::make_bytes(voice::audio::to_le_bytes(voice::audio::resample_24k_to_16k(frame.samples)));
}

namespace {

constexpr std::int64_t kWatchdogMs = 45'000;
constexpr std::int64_t kReconnectWithinMs = 120'000;
constexpr std::int64_t kFreshContextSecs = 900;
constexpr std::uint32_t kOpenAttempts = 3;
// A session that ends sooner than this after its open was refused rather than worn out: it counts as a failed
// open, so that a service that accepts and drops every session is not set up again and again without pause.
constexpr std::int64_t kShortSessionMs = 5'000;

std::shared_ptr<spdlog::logger> rlog() { return log::get("ostrel::realtime"); }

std::int64_t steady_now() { return kit::clock()->steady_ms(); }

// The response watchdog as one more input of the online wait: ready once its alarm has gone off.
class Watchdog final : public kit::Readable, public std::enable_shared_from_this<Watchdog> {
 public:
  void arm(kit::asio::any_io_executor ex, std::int64_t left_ms) {
    if (left_ms <= 0) {
      fire();
      return;
    }
    std::weak_ptr<Watchdog> weak = shared_from_this();
    alarm_ = kit::clock()->start_alarm(std::move(ex), std::chrono::milliseconds(left_ms), [weak] {
      if (auto self = weak.lock()) self->fire();
    });
  }
  // On the executor the alarm was armed with.
  void disarm() {
    if (alarm_) alarm_->cancel();
    alarm_.reset();
  }
  bool ready() const override {
    std::lock_guard lock(mu_);
    return fired_;
  }
  void watch(const std::shared_ptr<kit::Notify>& n) override {
    std::lock_guard lock(mu_);
    if (fired_) {
      n->notify();
    } else {
      watchers_.push_back(n);
    }
  }

 private:
  void fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    for (auto& n : watchers_) n->notify();
    watchers_.clear();
  }
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<std::shared_ptr<kit::Notify>> watchers_;
  std::shared_ptr<kit::Alarm> alarm_;
};

// Where the driver goes after a phase ends. Retry goes on with the open sequence that a short session broke off.
enum class Next { Open, Retry, Offline, Exit };

class Driver {
 public:
  Driver(CogContext ctx, CogInputs inputs, std::shared_ptr<voice::VoiceAgent> agent)
      : ctx_(std::move(ctx)), in_(std::move(inputs)), agent_(std::move(agent)) {
    const auto config = agent_->config();
    resample_to_16k_ = config.needs_16k_input;
    rotate_after_ = rotate_after_secs(config.max_session_secs);
    last_activity_ = steady_now();
  }

  kit::Task<void> run() {
    Next next = Next::Open;
    for (;;) {
      switch (next) {
        case Next::Open:
        case Next::Retry: {
          const bool opened = co_await open_sequence(next == Next::Open);
          if (!opened) {
            next = Next::Offline;
            break;
          }
          next = co_await online();
          break;
        }
        case Next::Offline:
          next = co_await offline();
          break;
        case Next::Exit:
          co_return;
      }
    }
  }

 private:
  // --- opening --------------------------------------------------------------------------------------------

  // True with a session in place; false after the third failed attempt. A retry keeps the failures counted so
  // far and skips the fresh-context rule, which its sequence has already applied.
  kit::Task<bool> open_sequence(bool fresh) {
    if (fresh) {
      const std::int64_t idle_secs = (steady_now() - last_activity_) / 1000;
      if (idle_secs >= kFreshContextSecs) {
        rlog()->info("idle {}s — starting a fresh context for the new activity", idle_secs);
        clear_conversation();
        ctx_.turn->reset();
        hud::sidecar::post(ctx_.sidecar, hud::SidecarCommand{hud::SidecarCommand::Reset{}});
        tutorial_session::clear();
      }
      open_attempts_ = 0;
    }
    for (;;) {
      auto opened = co_await open_session(*agent_, ctx_.registry, *ctx_.layer);
      if (opened) {
        session_ = std::move(*opened);
        co_await on_opened();
        co_return true;
      }
      if (!co_await open_failed(opened.error().chain())) co_return false;
    }
  }

  // Counts a failed open and logs it; true after the back-off when another attempt follows, false (with the
  // notice posted) after the last one.
  kit::Task<bool> open_failed(std::string error) {
    ++open_attempts_;
    rlog()->warn("voice session open failed (attempt {}): {}", open_attempts_, error);
    auto append = [line = fmt::format("ERROR voice session open (attempt {}): {}", open_attempts_, error)] {
      main::append_startup_log(line);
    };
    co_await kit::blocking(std::move(append));
    if (open_attempts_ < kOpenAttempts) {
      co_await kit::sleep_ms(500LL << open_attempts_);
      co_return true;
    }
    post(hud::HudState::error(open_failure_notice(error)));
    pending_frame_.reset();
    // The rest of the press that asked for this open would otherwise start a sequence of its own per frame.
    drop_press_ = in_press_;
    co_return false;
  }

  kit::Task<void> on_opened() {
    // First: a session reported open already has its age running.
    session_opened_at_ = steady_now();
    REALTIME_CONNECTED.store(true);
    const std::size_t tool_count = ctx_.registry ? tools::list_names(*ctx_.registry).size() : 0;
    rlog()->info("voice session open — tools={}, input_resample_24k_to_16k={}", tool_count, resample_to_16k_);
    frames_this_turn_ = 0;
    committed_at_.reset();
    close_session_turns(ctx_, false);  // nothing of an earlier session's turns comes here
    if (pending_frame_) {
      auto frame = std::move(*pending_frame_);
      pending_frame_.reset();
      last_activity_ = steady_now();
      frames_this_turn_ = 1;
      mark_turn_active();
      // A frame that cannot be sent right after the open is not worth a reconnect.
      (void)co_await session_->send_audio(encode_frame(frame, resample_to_16k_));
    }
    exit_requested_ = false;
    ctx_.goaway_pending->store(false);
  }

  // Waits offline until the user speaks again (Open) or `utterances` closes (Exit).
  kit::Task<Next> offline() {
    for (;;) {
      std::vector<kit::Readable*> waits{in_.utterances.get()};
      if (resets_open_) waits.push_back(in_.reset_requests.get());
      if (held_.empty()) co_await kit::wait_readable_list(waits);
      // The only unordered wait: either input may be served first.
      const bool resets_first = resets_open_ && coin_flip();
      Offline served = Offline::None;
      for (int i = 0; i < 2 && served == Offline::None; ++i) {
        served = (i == 0) == resets_first ? offline_reset() : offline_utterance();
      }
      if (served == Offline::Frame) co_return Next::Open;
      if (served == Offline::Closed) co_return Next::Exit;
    }
  }

  enum class Offline { None, Served, Frame, Closed };

  Offline offline_utterance() {
    auto item = take_utterance();
    if (!item) {
      if (!in_.utterances->finished()) return Offline::None;
      pending_frame_.reset();
      return Offline::Closed;
    }
    if (auto* f = std::get_if<hud::UtteranceEvent::Frame>(&item->value)) {
      if (drop_press_) return Offline::Served;
      begin_press();
      post(hud::HudState::listening());
      pending_frame_ = std::move(f->frame);
      return Offline::Frame;
    }
    end_press();
    post(hud::HudState::idle());
    return Offline::Served;
  }

  Offline offline_reset() {
    if (!resets_open_) return Offline::None;
    if (in_.reset_requests->try_recv()) {
      clear_conversation();
      ctx_.turn->reset();
      post(hud::HudState::idle());
      return Offline::Served;
    }
    if (in_.reset_requests->finished()) resets_open_ = false;
    return Offline::None;
  }

  // --- online ---------------------------------------------------------------------------------------------

  kit::Task<Next> online() {
    for (;;) {
      if (rotation_due()) {
        rlog()->info("rotating voice session ({})",
                     ctx_.goaway_pending->load() ? "provider goAway" : "backstop limit");
        co_return co_await end_session(Ending::Rotation);
      }
      if (auto ended = co_await serve_one_input()) co_return *ended;
    }
  }

  bool rotation_due() {
    const bool goaway = ctx_.goaway_pending->load();
    if (!goaway && !rotate_after_) return false;
    // A turn waiting for its words, or an answer for them, is not over yet.
    if (!ctx_.turn->idle() || !ctx_.settling.empty() || !ctx_.held_audio.empty()) return false;
    return goaway || steady_now() - session_opened_at_ >= static_cast<std::int64_t>(*rotate_after_) * 1000;
  }

  // Waits for the first ready input and serves it; a value when the session has ended.
  kit::Task<std::optional<Next>> serve_one_input() {
    // What came while a tool ran is older than anything still to come: the session's events first.
    if (!held_events_.empty()) {
      auto event = std::move(held_events_.front());
      held_events_.pop_front();
      co_return co_await on_event(event);
    }
    if (!held_.empty()) {
      auto serving = on_utterance(*take_utterance());
      co_return co_await std::move(serving);
    }
    auto& events = session_->events();
    std::vector<kit::Readable*> waits{&events, in_.utterances.get()};
    if (resets_open_) waits.push_back(in_.reset_requests.get());
    if (system_events_open_) waits.push_back(in_.system_events.get());
    std::shared_ptr<Watchdog> watchdog;
    if (committed_at_) {
      auto ex = co_await kit::asio::this_coro::executor;
      watchdog = std::make_shared<Watchdog>();
      watchdog->arm(ex, *committed_at_ + kWatchdogMs - steady_now());
      waits.push_back(watchdog.get());
    }
    // The end of a turn's wait for its words (or of its answer's wait for them).
    std::shared_ptr<Watchdog> settling;
    if (auto due = next_due(ctx_)) {
      auto ex = co_await kit::asio::this_coro::executor;
      settling = std::make_shared<Watchdog>();
      settling->arm(ex, *due - steady_now());
      waits.push_back(settling.get());
    }
    co_await kit::wait_readable_list(waits);
    if (watchdog) watchdog->disarm();
    if (settling) {
      settling->disarm();
      if (settling->ready()) co_await settle_due(ctx_);
    }

    // Fixed priority: session events, utterances, resets, background texts, the watchdog.
    if (auto event = events.try_recv()) co_return co_await on_event(*event);
    if (events.finished()) {
      rlog()->warn("voice agent event channel closed; reconnecting");
      co_return co_await end_session();
    }
    if (auto item = in_.utterances->try_recv()) co_return co_await on_utterance(std::move(*item));
    if (in_.utterances->finished()) {
      rlog()->debug("utterance stream closed; exiting");
      exit_requested_ = true;
      co_return co_await end_session();
    }
    if (resets_open_) {
      if (in_.reset_requests->try_recv()) {
        co_await on_reset();
        co_return std::nullopt;
      }
      if (in_.reset_requests->finished()) resets_open_ = false;
    }
    if (system_events_open_) {
      if (auto text = in_.system_events->try_recv()) co_return co_await on_system_text(std::move(*text));
      if (in_.system_events->finished()) system_events_open_ = false;
    }
    if (watchdog && watchdog->ready()) {
      rlog()->warn("no response {}s after committing the turn — assuming zombie session; reconnecting",
                   kWatchdogMs / 1000);
      post(hud::HudState::idle());
      co_return co_await end_session();
    }
    co_return std::nullopt;
  }

  kit::Task<std::optional<Next>> on_event(const voice::VoiceEvent& event) {
    committed_at_.reset();
    auto handling = event.is<voice::VoiceEvent::ToolCall>() ? handle_beside_utterances(event)
                                                             : handle_event(event, ctx_, *session_);
    auto handled = co_await std::move(handling);
    if (handled) co_return std::nullopt;
    rlog()->warn("agent event handling failed: {}; reconnecting", handled.error().chain());
    co_return co_await end_session();
  }

  // A tool call may take long (a box waiting for the user, a parser): meanwhile the push-to-talk key is served
  // as over a playing answer. A press's frames go out as they come, so that the service hears its words, and
  // its release waits until the call's step has ended; the session's events are taken and held for after it.
  // Ctrl+Shift+F9, or the stop word in the words of the press under way, stops the call at once; a chord's
  // take-back does not.
  kit::Task<kit::Result<void>> handle_beside_utterances(const voice::VoiceEvent& event) {
    struct Outcome {
      kit::Result<void> result;
      std::exception_ptr error;
    };
    auto stop = std::make_shared<kit::StopSwitch>();
    ctx_.tool_stop = stop;
    auto finished = kit::Channel<Outcome>::bounded(1);
    auto ex = co_await kit::asio::this_coro::executor;
    // On the driver's own strand: the step and the loop below never run at once.
    kit::asio::co_spawn(ex, handle_event(event, ctx_, *session_),
                        [finished](std::exception_ptr e, kit::Result<void> r) {
                          finished->offer(Outcome{std::move(r), e});
                        });
    auto& events = session_->events();
    bool watching = true, hearing = true;
    // The words heard meanwhile, by turn, for the stop word.
    std::map<voice::TurnId, std::string> words;
    for (;;) {
      std::vector<kit::Readable*> waits{finished.get()};
      if (watching) waits.push_back(in_.utterances.get());
      if (hearing) waits.push_back(&events);
      auto waiting = kit::wait_readable_list(std::move(waits));
      co_await std::move(waiting);
      if (finished->ready()) break;
      if (hearing) {
        if (auto e = events.try_recv()) {
          if (auto* t = e->get_if<voice::VoiceEvent::UserTranscript>()) {
            const auto& said = t->is_final ? t->text : (words[t->turn] += t->text);
            if (!stop->stopped() && stop_heard(ctx_, t->turn, said, t->is_final)) {
              rlog()->info("spoken stop — stopping the running tool call");
              stop->stop();
            }
          }
          held_events_.push_back(std::move(*e));
          continue;
        }
        hearing = !events.finished();
      }
      auto item = in_.utterances->try_recv();
      if (!item) {
        watching = !in_.utterances->finished();
        continue;
      }
      if (auto* c = std::get_if<hud::UtteranceEvent::Cancel>(&item->value); c && !c->chord && !stop->stopped()) {
        rlog()->info("cancel — stopping the running tool call");
        stop->stop();
      }
      if (std::holds_alternative<hud::UtteranceEvent::Frame>(item->value) && held_.empty()) {
        auto sending = send_frame(std::get<hud::UtteranceEvent::Frame>(item->value).frame);
        if (co_await std::move(sending)) continue;
      }
      // The press has ended: words that come now are no longer its own (its release is served later).
      if (!std::holds_alternative<hud::UtteranceEvent::Frame>(item->value)) ctx_.barge_in->end_press();
      held_.push_back(std::move(*item));  // after a frame that could not go out, everything waits its turn
    }
    ctx_.tool_stop.reset();
    auto outcome = finished->try_recv();
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(outcome->result);
  }

  // A frame of the press under way to the session; false when it could not be sent (it is then sent again in
  // order, and a failure there ends the session).
  kit::Task<bool> send_frame(const hud::AudioFrame& frame) {
    begin_press();
    auto sent = co_await session_->send_audio(encode_frame(frame, resample_to_16k_));
    if (!sent) co_return false;
    last_activity_ = steady_now();
    ++frames_this_turn_;
    mark_turn_active();
    co_return true;
  }

  // The next utterance item: those held while a tool ran come first.
  std::optional<hud::UtteranceEvent> take_utterance() {
    if (held_.empty()) return in_.utterances->try_recv();
    auto item = std::move(held_.front());
    held_.pop_front();
    return item;
  }

  kit::Task<std::optional<Next>> on_utterance(hud::UtteranceEvent item) {
    if (auto* f = std::get_if<hud::UtteranceEvent::Frame>(&item.value)) {
      begin_press();
      last_activity_ = steady_now();
      ++frames_this_turn_;
      mark_turn_active();
      auto sent = co_await session_->send_audio(encode_frame(f->frame, resample_to_16k_));
      if (sent) co_return std::nullopt;
      rlog()->warn("push_audio: {}; reconnecting", sent.error().text());
      co_return co_await end_session();
    }
    bool said_stop = false;
    if (in_press_) {
      std::lock_guard lock(ctx_.barge_in->mu);
      said_stop = ctx_.barge_in->matched;
    }
    end_press();
    if (std::holds_alternative<hud::UtteranceEvent::End>(item.value)) co_return co_await on_end(said_stop);
    if (std::get<hud::UtteranceEvent::Cancel>(item.value).chord) co_return co_await on_chord();
    co_return co_await on_cancel();
  }

  kit::Task<std::optional<Next>> on_end(bool said_stop) {
    if (frames_this_turn_ == 0) {
      rlog()->debug("PTT final with no frames — empty tap, ignoring");
      post(hud::HudState::idle());
      co_return std::nullopt;
    }
    // A press that said the stop word is no turn of its own: it is taken back, not answered.
    if (said_stop) co_return co_await take_back_press();
    last_activity_ = steady_now();
    frames_this_turn_ = 0;
    rlog()->debug("PTT final — push per-turn context + end audio turn");
    co_await auto_vision();
    const std::string context = co_await context_layer::render_sections(*ctx_.layer, true, ctx_.layer->turn_budget());
    if (!context.empty()) {
      auto pushed = co_await session_->add_context_text("Per-turn context:\n" + context);
      if (!pushed) {
        rlog()->warn("push_context: {}; reconnecting", pushed.error().text());
        co_return co_await end_session();
      }
    }
    auto ended = co_await session_->end_audio_turn();
    if (!ended) {
      rlog()->warn("end_audio_turn: {}; reconnecting", ended.error().text());
      co_return co_await end_session();
    }
    note_asked(ctx_, *ended);
    note_spoken(ctx_, *ended);
    post(hud::HudState::thinking());
    committed_at_ = steady_now();
    co_return std::nullopt;
  }

  kit::Task<std::optional<Next>> on_cancel() {
    rlog()->debug("cancel — interrupt in-flight response");
    committed_at_.reset();
    (void)co_await session_->interrupt();
    co_await cut_answer(ctx_, trace::kCutByKey);
    co_return co_await take_back_press();
  }

  // A chord took back what its press sent: no stop of the answer. An answer the service ends because it heard
  // the press was cut by that chord.
  kit::Task<std::optional<Next>> on_chord() {
    rlog()->debug("chord — taking back the press");
    ctx_.interrupt_reason = trace::kCutByChord;
    co_return co_await take_back_press();
  }

  // What the press sent is taken back, or the next question would be heard together with it; the press's own
  // record goes with it.
  kit::Task<std::optional<Next>> take_back_press() {
    const bool spoke = std::exchange(frames_this_turn_, 0) > 0;
    if (!ctx_.current || !ctx_.asked.contains(*ctx_.current)) {
      ctx_.turn->reset();
      ctx_.current.reset();
    }
    if (!spoke) co_return std::nullopt;
    auto taken_back = co_await session_->take_back_audio();
    if (taken_back) co_return std::nullopt;
    rlog()->warn("take_back_audio: {}; reconnecting", taken_back.error().text());
    co_return co_await end_session();
  }

  kit::Task<void> on_reset() {
    rlog()->info("session reset (Ctrl+Shift+R) — closing WS, clearing sidecar + history, reopening");
    auto fresh = co_await open_session(*agent_, ctx_.registry, *ctx_.layer);
    if (!fresh) {
      rlog()->warn("session reset failed to open new session: {}; keeping old session", fresh.error().chain());
      co_return;
    }
    auto old = std::exchange(session_, std::move(*fresh));
    co_await old->close();
    old.reset();
    held_events_.clear();
    hud::sidecar::post(ctx_.sidecar, hud::SidecarCommand{hud::SidecarCommand::Reset{}});
    hud::chalk::clear_all();
    hud::pointer::dismiss_all();
    clear_conversation();
    ctx_.turn->reset();
    ctx_.barge_in->reset();
    close_session_turns(ctx_, false);
    post(hud::HudState::idle());
    tutorial_session::clear();
  }

  kit::Task<std::optional<Next>> on_system_text(SystemEventText text) {
    const RelayOutcome outcome = co_await relay_system_event(std::move(text), *session_, ctx_, *in_.system_events);
    if (outcome == RelayOutcome::Failed) co_return co_await end_session();
    if (outcome == RelayOutcome::Sent) committed_at_ = steady_now();
    co_return std::nullopt;
  }

  // Why a session ends: the driver's own rotation, or anything else (a failure, the watchdog, the exit).
  enum class Ending { Failure, Rotation };

  kit::Task<Next> end_session(Ending why = Ending::Failure) {
    REALTIME_CONNECTED.store(false);
    co_await session_->close();
    session_.reset();
    held_events_.clear();
    // The next session names its turns anew: what the turns of this one said and did stays with them.
    close_session_turns(ctx_, true);
    if (exit_requested_) {
      pending_frame_.reset();
      co_return Next::Exit;
    }
    if (const std::int64_t lasted = steady_now() - session_opened_at_;
        why == Ending::Failure && lasted < kShortSessionMs) {
      const bool again = co_await open_failed(fmt::format("session ended {} ms after it opened", lasted));
      co_return again ? Next::Retry : Next::Offline;
    }
    if (steady_now() - last_activity_ < kReconnectWithinMs) co_return Next::Open;
    post(hud::HudState::idle());
    co_return Next::Offline;
  }

  // --- helpers --------------------------------------------------------------------------------------------

  // Each press is a new utterance for the spoken stop, whatever the service still says of earlier turns.
  void begin_press() {
    if (!in_press_) {
      ctx_.barge_in->begin_press();
      ctx_.interrupt_reason = trace::kCutByPress;
    }
    in_press_ = true;
  }
  // A release or a cancel ends the press, and with it the dropping of its frames.
  void end_press() {
    if (in_press_) ctx_.barge_in->end_press();
    in_press_ = false;
    drop_press_ = false;
  }
  void mark_turn_active() {
    std::lock_guard lock(ctx_.turn->mu);
    ctx_.turn->turn_active = true;
  }
  void clear_conversation() {
    if (ctx_.conversation) context_layer::conversation::clear(*ctx_.conversation);
  }
  void post(hud::HudState state) { hud::direct2d::post_state(ctx_.indicator, std::move(state)); }
  static bool coin_flip() {
    std::array<std::uint8_t, 1> b{};
    auto source = platform::random();
    return source && source->fill(b) && (b[0] & 1) != 0;
  }

  CogContext ctx_;
  CogInputs in_;
  std::shared_ptr<voice::VoiceAgent> agent_;
  std::shared_ptr<voice::VoiceSession> session_;

  std::int64_t last_activity_ = 0;
  std::optional<std::int64_t> committed_at_;
  std::int64_t session_opened_at_ = 0;
  std::uint32_t open_attempts_ = 0;
  std::uint32_t frames_this_turn_ = 0;
  std::optional<hud::AudioFrame> pending_frame_;
  // Utterance items taken while a tool call ran, in order, to be served before any other.
  std::deque<hud::UtteranceEvent> held_;
  // Session events taken while a tool ran, in order, to be served before anything else.
  std::deque<voice::VoiceEvent> held_events_;
  std::optional<std::uint64_t> rotate_after_;
  bool resample_to_16k_ = false;
  bool system_events_open_ = true;
  bool resets_open_ = true;
  bool exit_requested_ = false;
  // A press runs from its first frame to its End or Cancel; after a failed open sequence the frames of the press
  // that asked for it are dropped, so that one press is one sequence.
  bool in_press_ = false;
  bool drop_press_ = false;
};

}  // namespace

kit::Task<kit::Result<void>> run(CogContext ctx, CogInputs inputs, AgentFactory build) {
  // The driver is the only sender of reply audio and idle signals: the speaker thread and the idle debounce
  // learn from the closed channels that it has gone. It is also the only reader of reset requests: the side
  // panel's reset button learns the same way that nobody will act on its click.
  struct CloseOnExit {
    std::shared_ptr<kit::Channel<hud::AudioFrame>> playback;
    std::shared_ptr<IdleSignal> idle;
    std::shared_ptr<kit::Channel<bool>> resets;
    ~CloseOnExit() {
      if (playback) playback->close();
      if (idle) idle->close();
      if (resets) resets->close();
    }
  } close_on_exit{ctx.playback, ctx.idle_signal, inputs.reset_requests};
  auto agent = build ? build() : voice::build_voice_agent(ctx.settings, true);
  if (!agent) co_return kit::fail("build voice agent: " + agent.error().text());
  ctx.ledger = agent::TaskLedger(world_model::store_handle(ctx.world));
  if (!ctx.layer) ctx.layer = context_layer::ContextLayer::make();
  Driver driver(std::move(ctx), std::move(inputs), std::move(*agent));
  co_await driver.run();
  co_return kit::Result<void>{};
}

}  // namespace ostrel::realtime_cog
