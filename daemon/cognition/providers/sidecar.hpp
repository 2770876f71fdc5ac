#pragma once
// "sidecar": keeps the model anchored to an active walkthrough on the side panel (goal, plan with its cursor,
// recent steps, the text on the latest screenshot, rules for the session's kind), or, without one, tells it how to
// resume a walkthrough found in the last day's turn traces.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context_layer/layer.hpp"
#include "core/world_model/store.hpp"

namespace ostrel::context_providers::sidecar {

enum class WalkthroughKind : std::uint8_t { ScreenWalkthrough = 0, SkillCurriculum = 1, Advisory = 2 };
enum class StepStatus : std::uint8_t { Pending = 0, Done = 1, Blocked = 2 };

struct StepRecord {
  std::string description;
  StepStatus status = StepStatus::Pending;
};

// What the provider reads of the active tutor session.
struct TutorView {
  std::string goal;
  WalkthroughKind kind = WalkthroughKind::ScreenWalkthrough;
  std::vector<std::string> plan;
  std::uint64_t current_index = 0;
  std::uint32_t turns_without_advance = 0;
  std::vector<StepRecord> step_log;  // oldest first
  std::optional<std::filesystem::path> last_screenshot;
};

// A copy of the active tutor session, or none. An empty function stands for a process without tutor sessions.
using TutorSnapshotFn = std::function<std::optional<TutorView>()>;
// Blocking: the text read from an image file, or an error text. Empty: the platform's text recognition.
using OcrFileFn = std::function<std::expected<std::string, std::string>(const std::filesystem::path&)>;

// The text when it has at most n characters, else its first n - 1 characters and "…".
std::string clip_chars(std::string_view text, std::size_t n);
// "moments ago", "{} minute{} ago" or "{} hour{} ago".
std::string recall_age_text(std::uint64_t age_ms);
// The body for an active session; `ocr_text` is the (already clipped) screen text, when there is one.
std::string active_body(const TutorView& session, const std::optional<std::string>& ocr_text);

class SidecarProvider : public context_layer::ContextProvider {
 public:
  static constexpr std::int64_t kOcrWaitMs = 350;
  SidecarProvider(world_model::StoreHandle store, TutorSnapshotFn snapshot = {}, OcrFileFn ocr = {});
  std::string name() const override { return "sidecar"; }
  context_layer::ContextCadence cadence() const override { return context_layer::ContextCadence::Both; }
  kit::Task<context_layer::ContextSection> gather(bool turn_pass) override;

 private:
  kit::Task<context_layer::ContextSection> recall();
  kit::Task<std::optional<std::string>> read_screen(std::filesystem::path screenshot);

  world_model::StoreHandle store_;
  TutorSnapshotFn snapshot_;
  OcrFileFn ocr_;
};

}  // namespace ostrel::context_providers::sidecar
