#pragma once
// The voice loop: the session driver, its shared record of handles and turn state, and the steps it runs for
// voice events, background texts and the screenshot refresh of a commit.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/ledger.hpp"
#include "core/ambient/sink.hpp"
#include "core/context_layer/layer.hpp"
#include "core/context_layer/providers/conversation.hpp"
#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"
#include "core/kit/error.hpp"
#include "core/kit/timeout.hpp"
#include "core/settings.hpp"
#include "core/tools/registry.hpp"
#include "core/voice/voice.hpp"
#include "core/world_model/world_model.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/trace.hpp"

namespace ostrel::realtime_cog {

// The turn in progress, shared by the driver and the event handling. Lock `mu` only for short copies and
// updates, never across a wait.
struct TurnRecord {
  std::mutex mu;
  std::string transcript;
  std::string heard;  // the user's partial transcripts, for a turn cut off before its final one
  std::vector<trace::TurnToolCall> calls;
  std::string reply;
  std::map<std::string, std::uint32_t> repeat_counts;    // "{dotted name}|{argument text}"
  std::map<std::string, std::uint32_t> verify_failures;  // by dotted name
  std::uint32_t step_count = 0;
  std::uint32_t draw_count = 0;
  bool turn_active = false;
  bool worded = false;  // the service's final transcript came (`transcript` holds it, perhaps empty)

  // Empties every member.
  void reset();
  // turn_active clear, no transcript and no call.
  bool idle();
  // turn_active set or a call recorded.
  bool busy();
  // Moves everything `from` holds here and resets `from`.
  void take(TurnRecord& from);
};

// The partial user transcript collected to hear a spoken "stop".
struct BargeInBuffer {
  std::mutex mu;
  std::string text;
  bool matched = false;
  bool gave_up = false;
  // A push-to-talk press is under way: it began the utterance anew, and nothing the service says of an earlier
  // turn empties it before the press ends.
  bool speaking = false;
  void reset();
  // The start of a press: a new utterance.
  void begin_press();
  void end_press();
  // The end of a turn: the next utterance is heard anew, unless the user is speaking one already.
  void reset_unless_speaking();
};

using SystemEventText = std::string;
using IdleSignal = kit::Channel<bool>;

// The handles the driver assembles at its start and lends to the steps it runs.
struct CogContext {
  hud::IndicatorHandle indicator;
  std::shared_ptr<const settings::CoreSettings> settings;
  std::shared_ptr<tools::ToolRegistry> registry;
  world_model::WorldModel world;
  std::shared_ptr<context_layer::ContextLayer> layer;
  std::shared_ptr<context_layer::ConversationBuffer> conversation;
  std::shared_ptr<const settings::CoreSettings> provider_settings;
  std::shared_ptr<kit::Channel<hud::AudioFrame>> playback;  // `playback_chunks`, capacity 200
  std::shared_ptr<hud::SidecarHandle> sidecar;              // null: the panel never started
  std::shared_ptr<BargeInBuffer> barge_in = std::make_shared<BargeInBuffer>();
  std::shared_ptr<TurnRecord> turn = std::make_shared<TurnRecord>();
  agent::TaskLedger ledger;
  std::shared_ptr<std::atomic<bool>> goaway_pending = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<IdleSignal> idle_signal;  // optional `hud_idle_signal` sender
  std::shared_ptr<ambient::AmbientSink> sink;  // optional
  // Reply audio chunks dropped since the playback queue last had room; 0 while the speaker keeps up.
  std::uint64_t playback_dropped = 0;
  // The open session's turns, by the ids the session gave them. `turn` records `current`: the press under way or
  // the turn asked for last. An earlier turn whose answer still comes keeps its own record in `earlier` until its
  // end. `asked`: turns asked for whose answers have not ended; `cut`: turns whose answers were cut off and
  // recorded, whatever still comes of them dropped (true once their end has come). A new session starts them
  // empty.
  std::optional<voice::TurnId> current{};
  std::map<voice::TurnId, std::shared_ptr<TurnRecord>> earlier{};
  std::set<voice::TurnId> asked{};
  std::map<voice::TurnId, bool> cut{};
  // Turns whose answers ended in this session: recorded, or waiting in `settling` for their words. Whatever
  // else still comes of them is dropped; their words go to their own record while it waits.
  std::set<voice::TurnId> ended{};
  struct Settling {
    std::shared_ptr<TurnRecord> record;
    std::int64_t due_ms = 0;  // steady clock: recorded then with what is known
  };
  std::map<voice::TurnId, Settling> settling{};
  // Spoken turns asked for whose words have not yet told whether they said a stop word: their answer's audio
  // waits (until `due_ms` at most), so that nothing of an answer to a spoken stop is played.
  std::set<voice::TurnId> unheard{};
  struct HeldAudio {
    std::vector<hud::AudioFrame> frames;
    std::int64_t due_ms = 0;
  };
  std::map<voice::TurnId, HeldAudio> held_audio{};
  // The newest turn id the driver learnt of: an older id it never knew is of no turn of this session's.
  voice::TurnId newest_seen = 0;
  // What cut the answers the service ends as interrupted: a new press, unless a chord took that press back.
  std::string interrupt_reason{trace::kCutByPress};
  // While the driver runs a tool call: the user's stop of it (a cancel taken meanwhile).
  std::shared_ptr<kit::StopSwitch> tool_stop{};
};

// How long a turn's record waits, after its answer ended, for words the service may still send.
inline constexpr std::int64_t kWordsWaitMs = 2000;
// How long an answer's audio waits for its turn's words to tell whether they were a spoken stop.
inline constexpr std::int64_t kStopHoldMs = 1000;

// How long reply audio waits for room in `playback` before it is dropped.
inline constexpr std::int64_t kPlaybackWaitMs = 200;

// The queues the driver reads, besides the session's events.
struct CogInputs {
  std::shared_ptr<kit::Channel<hud::UtteranceEvent>> utterances;     // bounded, 256
  std::shared_ptr<kit::Channel<bool>> reset_requests;                // unbounded, bare signals
  std::shared_ptr<kit::Channel<SystemEventText>> system_events;      // unbounded
};

// Builds the voice agent; tests hand the driver an agent of their own through it.
using AgentFactory = std::function<std::expected<std::shared_ptr<voice::VoiceAgent>, voice::VoiceError>()>;

// Holds one voice session turn by turn until `utterances` closes. The task ledger is made anew at the start
// over the world model's store; the turn record, barge-in buffer and goAway flag are used as given (a new
// context holds them empty). Without `build` the agent comes from the settings with spoken answers. Fails
// only with "build voice agent: {}".
kit::Task<kit::Result<void>> run(CogContext ctx, CogInputs inputs, AgentFactory build = {});

// The driver asked the session for turn `id` (a spoken or typed turn, a background text).
void note_asked(CogContext& ctx, voice::TurnId id);
// The driver asked the session for the spoken turn `id`: its answer's audio waits for its words.
void note_spoken(CogContext& ctx, voice::TurnId id);
// The record of turn `id` (the current one when none is given); null for a turn that has ended and been
// recorded, and for an id this session never gave.
std::shared_ptr<TurnRecord> record_of(CogContext& ctx, std::optional<voice::TurnId> id);
// The earliest moment (steady clock) at which `settle_due` has work: a record or held audio whose wait ends.
std::optional<std::int64_t> next_due(const CogContext& ctx);
// Records the turns whose wait for their words has ended and plays the audio whose wait has ended.
kit::Task<void> settle_due(CogContext& ctx);
// Whether these further words of `turn` (its final transcript when `whole`) make the words of the press under
// way a stop word (the driver asks while a tool call runs; nothing changes).
bool stop_heard(CogContext& ctx, voice::TurnId turn, std::string_view more, bool whole);
// The open session ended: what the driver knew of its turns by their ids is forgotten, since the next session
// gives its own. `keep`: what each turn asked for said and did so far is recorded first, each turn apart.
void close_session_turns(CogContext& ctx, bool keep);

// One event of the open session. Errors: "interrupt: {}" and "submit_tool_result: {}".
kit::Task<kit::Result<void>> handle_event(const voice::VoiceEvent& event, CogContext& ctx,
                                          voice::VoiceSession& session);

enum class RelayOutcome { Sent, Nothing, Failed };
// Ends the answer in flight: the speaker drops what it holds of it, the turn is recorded once as cancelled
// (when anything of it was said or done), the ledger's task is abandoned, and the rest of the answer is dropped.
// `reason`: what cut it (a trace cancel reason). `spoken_stop`: the partial transcript that said the stop word,
// when that ended it, and `stop_turn` the turn that said it (which leaves no record of its own).
kit::Task<void> cut_answer(CogContext& ctx, std::string_view reason, std::string_view spoken_stop = {},
                           std::optional<voice::TurnId> stop_turn = std::nullopt);

// One background text while a session is open. Sent: a task, coach or guidance event reached the model, and
// the indicator shows Thinking (the driver then starts its response watchdog). Failed: the driver ends the
// session. Guidance drains the texts already queued on `system_events`.
kit::Task<RelayOutcome> relay_system_event(SystemEventText text, voice::VoiceSession& session, CogContext& ctx,
                                           kit::Channel<SystemEventText>& system_events);

// The screenshot refresh of a turn commit during a walkthrough: at most about 400 ms, never fails.
kit::Task<void> auto_vision();

}  // namespace ostrel::realtime_cog
