#include "daemon/tools/register_all.hpp"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/kit/panic.hpp"
#include "daemon/tools/memory/ambient.hpp"
#include "daemon/tools/desktop/apps.hpp"
#include "daemon/tools/desktop/apps_list.hpp"
#include "daemon/tools/system/audio_devices.hpp"
#include "daemon/tools/system/brightness.hpp"
#include "daemon/tools/browser/browser.hpp"
#include "daemon/tools/browser/browser_history.hpp"
#include "daemon/tools/catalogue.hpp"
#include "daemon/tools/system/chess.hpp"
#include "daemon/tools/files/clipboard.hpp"
#include "daemon/tools/files/clipboard_history.hpp"
#include "daemon/tools/desktop/cursor.hpp"
#include "daemon/tools/files/doc.hpp"
#include "daemon/tools/tutor/explain.hpp"
#include "daemon/tools/files/file_grep.hpp"
#include "daemon/tools/files/files.hpp"
#include "daemon/tools/screen/image_edit.hpp"
#include "daemon/tools/desktop/flow.hpp"
#include "daemon/tools/desktop/input.hpp"
#include "daemon/tools/system/media.hpp"
#include "daemon/tools/system/media_sessions.hpp"
#include "daemon/tools/memory/memory.hpp"
#include "daemon/tools/system/network.hpp"
#include "daemon/tools/files/notes.hpp"
#include "daemon/tools/system/process_list.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/tools/screen/screen_draw.hpp"
#include "daemon/tools/screen/screen_point.hpp"
#include "daemon/tools/tutor/screen_tutorial.hpp"
#include "daemon/tools/tutor/sidecar.hpp"
#include "daemon/tools/system/sys_status.hpp"
#include "daemon/tools/system/system.hpp"
#include "daemon/tools/agent/task_ctl.hpp"
#include "daemon/tools/agent/tasks.hpp"
#include "daemon/tools/desktop/timing.hpp"
#include "daemon/tools/desktop/ui.hpp"
#include "daemon/tools/desktop/undo.hpp"
#include "daemon/tools/screen/vision_tools.hpp"
#include "daemon/tools/browser/web.hpp"
#include "daemon/tools/desktop/window_tools.hpp"

namespace ostrel::actuator {
namespace {

using tools::Tool;
using tools::ToolSpec;
using Step = RegistrationStep;
using world_model::StoreHandle;

// Makers for the two plain object forms: the ToolSpec alone, and the ToolSpec followed by a share of the store.
template <class T>
std::shared_ptr<Tool> made(ToolSpec spec) {
  return std::make_shared<T>(std::move(spec));
}
template <class T>
std::shared_ptr<Tool> made_with_store(ToolSpec spec, StoreHandle store) {
  return std::make_shared<T>(std::move(spec), std::move(store));
}

constexpr Step tool(std::string_view name, Step::Make make) { return {Step::Kind::Tool, name, make}; }
constexpr Step store_tool(std::string_view name, Step::MakeWithStore make) {
  return {Step::Kind::StoreTool, name, nullptr, make};
}
constexpr Step group(std::string_view name, Step::Build build) {
  return {Step::Kind::Builder, name, nullptr, nullptr, build};
}
constexpr Step back_reference() { return {Step::Kind::BackReference, "undo::REGISTRY"}; }

// The registration sequence, in registration order. The row forms:
//   tool("app.open", made<apps::OpenTool>)                                  the ToolSpec alone
//   store_tool("memory.recall", made_with_store<memory::MemoryRecallTool>)  the ToolSpec, then a share of the store
//   group("browser", browser::register_tools)                               a builder that declares its own tools
// A tool whose object needs more than that (doc.parse and its DocParser) gets a small maker function of its own.
constexpr Step kSequence[] = {
    tool("app.open", made<apps::OpenTool>),  // desktop control
    tool("app.focus", made<apps::FocusTool>),  // desktop control
    group("browser", browser::register_tools),  // actuator::browser::register_tools
    group("files", files::register_tools),    // actuator::files::register_tools
    tool("input.type", made<input::InputTypeTool>),  // desktop control
    tool("input.key", made<input::InputKeyTool>),  // desktop control
    tool("input.shortcut", made<input::InputShortcutTool>),  // desktop control
    tool("system.volume", made<system::VolumeTool>),  // system and media
    tool("system.lock", made<system::LockTool>),  // system and media
    group("ui", ui::register_tools),          // actuator::ui::register_tools
    group("cursor", cursor::register_tools),  // actuator::cursor::register_tools
    tool("window.minimize", made<window::MinimizeTool>),  // desktop control
    tool("window.maximize", made<window::MaximizeTool>),  // desktop control
    tool("window.switch", made<window::SwitchTool>),  // desktop control
    tool("app.close", made<apps::CloseTool>),  // desktop control
    tool("clipboard.write", made<clipboard::ClipboardWriteTool>),  // files and clipboard
    tool("clipboard.read", made<clipboard::ClipboardReadTool>),  // files and clipboard
    tool("system.brightness", made<brightness::BrightnessTool>),  // system and media
    tool("web.fetch", made<web::WebFetchTool>),  // browser
    tool("browser.research", made<web::ResearchTool>),  // browser
    tool("sys.status", made<sys_status::SysStatusTool>),  // system and media
    tool("notes.add", made<notes::NotesAddTool>),  // files and clipboard
    tool("notes.list", made<notes::NotesListTool>),  // files and clipboard
    tool("notes.search", made<notes::NotesSearchTool>),  // files and clipboard
    tool("notes.edit", made<notes::NotesEditTool>),  // files and clipboard
    tool("notes.delete", made<notes::NotesDeleteTool>),  // files and clipboard
    tool("notes.clear", made<notes::NotesClearTool>),  // files and clipboard
    tool("window.snap", made<window::SnapTool>),  // desktop control
    tool("time.list", made<timing::ListTool>),  // desktop control
    tool("time.cancel", made<timing::CancelTool>),  // desktop control
    tool("time.remind", made<timing::RemindTool>),  // desktop control
    tool("time.timer", made<timing::TimerTool>),  // desktop control
    // The seven playback tools are seven objects of one tool type.
    tool("media.toggle", made<media::MediaTool>),  // system and media
    tool("media.play", made<media::MediaTool>),  // system and media
    tool("media.pause", made<media::MediaTool>),  // system and media
    tool("media.next", made<media::MediaTool>),  // system and media
    tool("media.prev", made<media::MediaTool>),  // system and media
    tool("media.status", made<media::MediaTool>),  // system and media
    tool("media.position", made<media::MediaTool>),  // system and media
    tool("media.sessions", made<media_sessions::SessionsTool>),  // system and media
    tool("media.switch", made<media_sessions::SwitchTool>),  // system and media
    tool("audio.devices", made<audio_devices::AudioDevicesTool>),  // system and media
    tool("audio.switch", made<audio_devices::AudioSwitchTool>),  // system and media
    group("flow", flow::register_tools),      // actuator::flow::register_tools
    tool("windows.list", made<windows_list::WindowsListTool>),  // desktop control
    tool("process.list", made<process_list::ProcessListTool>),  // system and media
    tool("file.grep", made<file_grep::FileGrepTool>),  // files and clipboard
    tool("clipboard.history", made<clipboard_history::ClipboardHistoryTool>),  // files and clipboard
    tool("network.status", made<network::NetworkStatusTool>),  // system and media
    tool("apps.list", made<apps_list::AppsListTool>),  // desktop control
    tool("screen.shot", made<screen_capture::ScreenShotTool>),  // screen and vision
    tool("screen.ocr", made<screen_capture::ScreenOcrTool>),    // screen and vision
    group("image_edit", image_edit::register_tools),  // actuator::image_edit::register_tools
    tool("screen.point", made<screen_point::PointTool>),            // screen and vision
    tool("screen.point.park", made<screen_point::ParkTool>),        // screen and vision
    tool("screen.point.dismiss", made<screen_point::DismissTool>),  // screen and vision
    group("screen_draw", screen_draw::register_tools),  // actuator::screen_draw::register_tools
    tool("explain.plan", made<explain::ExplainPlanTool>),  // explanations
    tool("chess.best_move", made<chess::BestMoveTool>),  // system and media
    group("screen_tutorial", screen_tutorial::register_tools),  // actuator::screen_tutorial::register_tools
    group("sidecar", sidecar::register_tools),  // actuator::sidecar::register_tools
    group("vision", vision::register_tools),  // actuator::vision::register_tools
    tool("doc.parse", doc::make_doc_parse),  // files and clipboard: the ToolSpec and a new DocParser
    tool("browser.history", made<browser_history::HistoryTool>),  // browser
    tool("browser.bookmarks", made<browser_history::BookmarksTool>),  // browser
    store_tool("memory.recall", made_with_store<memory::MemoryRecallTool>),  // world model, only with a store
    store_tool("task.recall", made_with_store<tasks::TaskRecallTool>),  // task agent, only with a store
    store_tool("journal.recall", made_with_store<tasks::JournalRecallTool>),  // task agent, only with a store
    tool("task.start", made<task_ctl::TaskStartTool>),  // task agent
    tool("task.steer", made<task_ctl::TaskSteerTool>),  // task agent
    tool("task.stop", made<task_ctl::TaskStopTool>),  // task agent
    tool("task.status", made<task_ctl::TaskStatusTool>),  // task agent
    store_tool("ambient.summary", made_with_store<ambient::AmbientSummaryTool>),  // world model, only with a store
    store_tool("ambient.purge", made_with_store<ambient::AmbientPurgeTool>),  // world model, only with a store
    store_tool("ambient.recall", made_with_store<ambient::AmbientRecallTool>),  // world model, only with a store
    back_reference(),                         // just before action.undo
    tool("action.undo", made<undo::UndoTool>),  // desktop control
};

// Hands out the catalogue's declarations in sequence order; a row without a declaration is a programming error.
class InSequence {
 public:
  InSequence() : specs_(catalogue::core_specs()) {}
  ToolSpec next(std::string_view name) {
    if (next_ == specs_.size() || specs_[next_].name != name)
      kit::panic("tool catalogue: no declaration for " + std::string(name) + " at its place in the sequence");
    return std::move(specs_[next_++]);
  }
  bool exhausted() const { return next_ == specs_.size(); }

 private:
  std::vector<ToolSpec> specs_;
  std::size_t next_ = 0;
};

}  // namespace

std::span<const RegistrationStep> registration_sequence() { return kSequence; }

void register_all(const std::shared_ptr<tools::ToolRegistry>& registry, StoreHandle store) {
  tools::ToolRegistry& reg = *registry;
  InSequence declarations;
  std::size_t last_store_step = 0;
  for (std::size_t i = 0; i < std::size(kSequence); ++i)
    if (kSequence[i].kind == Step::Kind::StoreTool) last_store_step = i;

  for (std::size_t i = 0; i < std::size(kSequence); ++i) {
    const Step& step = kSequence[i];
    switch (step.kind) {
      case Step::Kind::Tool: {
        ToolSpec spec = declarations.next(step.name);
        if (step.built()) tools::register_(reg, step.make(std::move(spec)));
        break;
      }
      case Step::Kind::StoreTool: {
        ToolSpec spec = declarations.next(step.name);
        if (!store || !step.built()) break;
        // The last of them takes the caller's share itself; the others take shares of their own.
        StoreHandle share = i == last_store_step ? std::move(store) : store;
        tools::register_(reg, step.make_with_store(std::move(spec), std::move(share)));
        break;
      }
      case Step::Kind::Builder:
        if (step.built()) step.build(reg);
        break;
      case Step::Kind::BackReference:
        undo::REGISTRY.point_at(registry);
        break;
    }
  }
  if (!declarations.exhausted()) kit::panic("tool catalogue: a declaration has no place in the sequence");
}

}  // namespace ostrel::actuator
