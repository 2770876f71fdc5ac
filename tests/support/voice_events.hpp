#pragma once
// Reading a voice session's events in tests: one line per event for comparing whole sequences, and a bounded
// wait for the next event so that a hung session fails its test instead of hanging it.
#include <optional>
#include <string>

#include "core/voice/voice.hpp"

namespace ostrel::testing {

// "user[1] text conf=0 final=false", "reply[1] text", "audio[1] 4 bytes", "call[1] id=c name=n args={}",
// "done[1] user=u reply=r calls=2", "interrupted[1] text", "error[1] backend: x", "goaway 5" / "goaway none".
std::string show(const voice::VoiceEvent& e);

// The next event, or nothing when the queue reported closed; waits at most kPeerWait (then fails the test).
std::optional<voice::VoiceEvent> next_event(voice::EventQueue& q);

}  // namespace ostrel::testing
