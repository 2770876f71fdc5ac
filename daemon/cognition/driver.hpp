#pragma once
// The session driver's own rules, apart from its task: how old an idle session may grow, which notice a failed
// open shows, and how a microphone frame goes on the wire.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/voice/voice.hpp"
#include "daemon/hud/hud.hpp"

namespace ostrel::realtime_cog {

// The session age at which an idle session is replaced: a minute short of the service's limit, never below a
// minute (a limit under 60 s counts as none); no limit, no rotation.
std::optional<std::uint64_t> rotate_after_secs(std::optional<std::uint64_t> limit_secs);

// The indicator notice after the third failed open, picked by words of the error text (letters A to Z
// compared without case).
std::string open_failure_notice(std::string_view error);

// The frame as 16-bit little-endian bytes, first resampled to 16 kHz when the agent takes that rate.
voice::Bytes encode_frame(const hud::AudioFrame& frame, bool resample_to_16k);

}  // namespace ostrel::realtime_cog
