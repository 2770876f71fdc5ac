#include "daemon/tools/catalogue.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace ostrel::actuator::catalogue {
namespace {

using tools::Json;
using tools::ToolSpec;

constexpr bool kConfirm = true;

// Property schemas. Defaults are told in the descriptions, never with a "default" keyword.
Json typed(const char* type, std::string description) {
  return Json{{"type", type}, {"description", std::move(description)}};
}
Json string_prop(std::string description) { return typed("string", std::move(description)); }
Json string_enum(std::initializer_list<const char*> values, std::string description) {
  Json schema = string_prop(std::move(description));
  Json list = Json::array();
  for (const char* v : values) list.push_back(v);
  schema["enum"] = std::move(list);
  return schema;
}
Json string_sized(std::int64_t min_length, std::int64_t max_length, std::string description) {
  Json schema = string_prop(std::move(description));
  schema["minLength"] = min_length;
  schema["maxLength"] = max_length;
  return schema;
}
Json integer_prop(std::string description) { return typed("integer", std::move(description)); }
Json integer_from(std::int64_t minimum, std::string description) {
  Json schema = integer_prop(std::move(description));
  schema["minimum"] = minimum;
  return schema;
}
Json integer_in(std::int64_t minimum, std::int64_t maximum, std::string description) {
  Json schema = integer_from(minimum, std::move(description));
  schema["maximum"] = maximum;
  return schema;
}
// Bounds stay floating-point numbers on the wire (0.0, not 0).
Json number_in(double minimum, double maximum, std::string description) {
  Json schema = typed("number", std::move(description));
  schema["minimum"] = minimum;
  schema["maximum"] = maximum;
  return schema;
}
Json boolean_prop(std::string description) { return typed("boolean", std::move(description)); }
Json array_of(const char* item_type, std::string description) {
  Json schema = typed("array", std::move(description));
  schema["items"] = Json{{"type", item_type}};
  return schema;
}
// The on-screen rectangle of a chess board; its members carry a type and nothing else.
Json board_prop(std::string description) {
  Json schema = typed("object", std::move(description));
  schema["properties"] = Json{{"x", {{"type", "number"}}},
                              {"y", {{"type", "number"}}},
                              {"width", {{"type", "number"}}},
                              {"height", {{"type", "number"}}},
                              {"white_bottom", {{"type", "boolean"}}}};
  return schema;
}

struct Property {
  const char* name;
  Json schema;
};

// An object schema; "required" lists names in declaration order and is left out when nothing is required.
Json params(std::initializer_list<Property> properties, std::initializer_list<const char*> required = {}) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  for (const auto& p : properties) schema["properties"][p.name] = p.schema;
  if (required.size() > 0) {
    Json names = Json::array();
    for (const char* r : required) names.push_back(r);
    schema["required"] = std::move(names);
  }
  return schema;
}
Json no_params() { return params({}); }

class Declarations {
 public:
  void add(std::string name, std::string description, Json parameters, bool confirm = false) {
    specs_.push_back(ToolSpec{std::move(name), std::move(description), std::move(parameters), confirm});
  }
  std::vector<ToolSpec> take() { return std::move(specs_); }

 private:
  std::vector<ToolSpec> specs_;
};

// Applications, keystrokes, windows, clipboard and system controls.
void declare_desktop_basics(Declarations& d) {
  d.add("app.open",
        R"(Launch a desktop application by name. Use the executable stem or a well-known shell alias (e.g. )"
        R"("notepad", "chrome", "calc"). Spawns detached.)",
        params({{"appName", string_prop("Application identifier — exe stem or shell alias.")}}, {"appName"}));
  d.add("app.focus",
        "Bring an already-running application's window to the foreground. Matches by executable name "
        "(case-insensitive substring).",
        params({{"appName", string_prop("Application identifier — exe stem.")}}, {"appName"}));
  // One schema for the three keystroke tools: they all refuse to type into the wrong foreground app.
  const Json target_app = string_prop(
      R"(Optional exe-stem of the app these keystrokes MUST go to (e.g. "notepad", "chrome"). When set, the )"
      R"(tool first checks GetForegroundWindow and refuses if the foreground process doesn't match — preventing )"
      R"(keystrokes from leaking into a different app that happens to be focused. Strongly recommended whenever )"
      R"(the user said where to type ("type X in Notepad", "search Y on chrome").)");
  d.add("input.type",
        "Type literal text into the currently-focused control via synthesised keyboard events. Unicode "
        "supported. Pass `targetApp` whenever you know the destination — the tool will refuse to type if "
        "the wrong window is foreground, which prevents the most common Ostrel failure (keystrokes "
        "landing in the wrong app after a focus race). For named keys (Enter, Escape, F-keys) use "
        "input.key; for shortcuts (Ctrl+S) use input.shortcut.",
        params({{"text", string_prop("Literal text to type at the focused control.")}, {"targetApp", target_app}},
               {"text"}));
  d.add("input.key",
        "Press a single named key. Names: enter, escape, tab, space, backspace, delete, insert, home, "
        "end, pageup, pagedown, up, down, left, right, f1..f12, plus single characters. Pass `targetApp` "
        "when you know the destination so the tool can refuse on a focus mismatch.",
        params({{"key", string_prop(R"(Key name (e.g. "enter", "escape", "f5").)")}, {"targetApp", target_app}},
               {"key"}));
  d.add("input.shortcut",
        R"(Press a keyboard chord. Modifiers: ctrl, alt, shift, win. Format "mod+mod+key" — e.g. "ctrl+s", )"
        R"("alt+f4", "ctrl+shift+t", "win+l". Pass `targetApp` when you know the destination so the tool )"
        R"(can refuse on a focus mismatch.)",
        params({{"combo", string_prop(R"(Chord like "ctrl+s" or "ctrl+shift+t".)")}, {"targetApp", target_app}},
               {"combo"}));
  d.add("system.volume",
        R"(Adjust the system master output volume. Actions: "up" / "down" bump by 10%; "mute" / "unmute" )"
        R"(toggle silence; "set" requires a `level` between 0.0 and 1.0.)",
        params({{"action", string_enum({"up", "down", "mute", "unmute", "set"}, "Volume action.")},
                {"level", number_in(0.0, 1.0, R"(Required only for action="set" — absolute level 0.0..1.0.)")}},
               {"action"}));
  d.add("system.lock",
        "Lock the workstation immediately (Win+L equivalent). User-visible side effect — prompt the user "
        "before dispatching unless the request is unambiguous.",
        no_params(), kConfirm);
  const Json window_target =
      params({{"appName", string_prop(R"(Executable stem to target (e.g. "chrome"). Omit to use the currently focused )"
                                      R"(window.)")}});
  d.add("window.minimize",
        "Minimize a window. Targets the named app's first matching window if `appName` is given, "
        "otherwise the currently focused window.",
        window_target);
  d.add("window.maximize",
        "Maximize a window. Targets the named app's first matching window if `appName` is given, "
        "otherwise the focused window.",
        window_target);
  d.add("window.switch",
        R"(Cycle to the next window (Alt+Tab equivalent). Use when the user says "switch windows" / "next )"
        R"(window" without naming a specific app.)",
        no_params());
  d.add("app.close",
        "Gracefully close an application by posting WM_CLOSE to its first matching top-level window. The "
        "app may prompt the user to save unsaved work.",
        params({{"appName", string_prop(R"(Executable stem of the app to close (e.g. "notepad", "chrome").)")}},
               {"appName"}),
        kConfirm);
  d.add("clipboard.write",
        "Replace the system clipboard with the given text. Useful for handing data the user just produced"
        " (a generated reply, a summary, a code snippet) over to whatever app they paste into next.",
        params({{"text", string_prop("Text to place on the clipboard, replacing prior contents.")}}, {"text"}));
  d.add("clipboard.read",
        R"(Return the current text contents of the system clipboard. Use when the user refers to "what I )"
        R"(just copied" / "the link in my clipboard" / similar.)",
        no_params());
  d.add("system.brightness",
        R"(Adjust display backlight brightness. Currently a stub (returns ok=false with a TODO marker) — )"
        R"(the WMI implementation lands in N3.x. Registered now so the planner has the surface and )"
        R"(natural-language requests like "make my screen brighter" route here cleanly.)",
        params({{"action", string_enum({"up", "down", "set"}, "Brightness action.")},
                {"level", number_in(0.0, 1.0, R"(Required only for action="set" — absolute level 0.0..1.0.)")}},
               {"action"}));
}

// Web pages, status, notes, snapping, reminders, media and audio devices.
void declare_web_notes_media(Declarations& d) {
  d.add("web.fetch",
        R"(Fetch a web page and return its title plus the main text. Use to answer factual / "tldr this )"
        R"(article" / "what's the latest on X" questions without driving the browser. Pass an absolute )"
        R"(http(s) URL. Output is capped to ~6 KB so summarise rather than quoting the full body.)",
        params({{"url", string_prop("Absolute http(s) URL to fetch.")}}, {"url"}));
  d.add("browser.research",
        R"(One-call research: search for a query, pick the top non-ad result, fetch its main text, return )"
        R"(everything. Use for "what is X", "who is X", "latest on X", "find me information about X" — )"
        R"(questions where the model needs to read a page but doesn't care which page. Does NOT drive )"
        R"(Chrome — purely HTTP — so it's fast and doesn't depend on browser_attached. Output is capped at )"
        R"(~6 KB of main text so summarise rather than quoting.)",
        params({{"query", string_prop("What to search for. Use natural language.")}}, {"query"}));
  d.add("sys.status",
        R"(Read system vitals — battery percent + plugged state, RAM used / total, CPU load, foreground app)"
        R"( name, current local time, uptime, and online status. Use for ANY "how's my <X>" / "am I online")"
        R"( / "what time is it" / "how much battery" question. One call returns everything; speak only the )"
        R"(field the user asked for.)",
        no_params());
  d.add("notes.add",
        R"(Save a quick personal note for the user. Use whenever they say "remember", "note", "save this", )"
        R"(or dictate a fact / phone number / shopping item / idea. Notes persist across sessions in )"
        R"(~/.ostrel/notes.jsonl.)",
        params({{"text", string_prop("Note contents.")}}, {"text"}));
  d.add("notes.list",
        R"(Read the most recent personal notes. Use for "what notes do I have" / "read my recent notes". )"
        R"(Returns the latest N (default 20, max 200).)",
        params({{"max", integer_in(1, 200, "How many recent notes to return (default 20).")}}));
  d.add("notes.search",
        R"(Find personal notes containing a query (case-insensitive substring). Use for "do I have a note )"
        R"(about X" / "search my notes for Y". Returns up to 20 hits.)",
        params({{"query", string_prop("Substring to match against note text.")}}, {"query"}));
  d.add("notes.edit",
        "Replace the text of a single saved note by id. Get the id from notes.list / notes.search. "
        "Destructive — the voice confirmation gate fires before this runs.",
        params({{"id", string_prop("Note id from notes.list/notes.search.")},
                {"text", string_prop("New text for the note.")}},
               {"id", "text"}),
        kConfirm);
  d.add("notes.delete",
        R"(Delete a single saved note by id. Get the id from notes.list / notes.search. Destructive — the )"
        R"(voice confirmation gate fires before this runs. For "delete all my notes" use notes.clear )"
        R"(instead.)",
        params({{"id", string_prop("Note id from notes.list/notes.search.")}}, {"id"}), kConfirm);
  d.add("notes.clear",
        "Delete EVERY saved personal note. Destructive — the voice confirmation gate fires before this "
        "runs.",
        no_params(), kConfirm);
  d.add("window.snap",
        "Snap a window to a screen edge or half. Directions: left, right, top, bottom, maximize, center, "
        "restore. Targets the foreground window when appName is omitted; otherwise the named app's first "
        "matching window. Multi-monitor aware — snapping stays on the current monitor.",
        params({{"direction", string_enum({"left", "right", "top", "bottom", "maximize", "center", "restore"},
                                          "Where to snap the window.")},
                {"appName", string_prop("Optional app exe-stem; defaults to the foreground window.")}},
               {"direction"}));
  d.add("time.list",
        R"(List all pending reminders and timers in this Ostrel session, soonest first. Each row carries )"
        R"(id, kind (remind|timer), label, and fires_in_seconds. Use for "what reminders do I have" / "what)"
        R"( timers are running". Reminders are not persisted across process restarts.)",
        no_params());
  d.add("time.cancel",
        "Cancel one or more pending reminders/timers. Pass either `id` (exact match from time.list) or "
        "`label` (case-insensitive substring — cancels every match). Returns the count of timers actually"
        " cancelled.",
        params({{"id", integer_prop("Exact timer id from time.list.")},
                {"label", string_prop("Case-insensitive substring to match against label.")}}));
  d.add("time.remind",
        R"(Schedule a reminder. The user will hear a beep and see a banner with the reminder text after the)"
        R"( chosen delay. Use for "remind me to <do X> in <Y>" / "remind me at <time>". Provide either )"
        R"(`seconds` (delay from now) — required for now; absolute-time scheduling is a follow-up.)",
        params({{"text", string_prop("What to remind the user about.")},
                {"seconds", integer_in(1, 86400, "Delay from now in seconds (1..86400).")}},
               {"text", "seconds"}));
  d.add("time.timer",
        R"(Set a countdown timer that beeps when it elapses. Use for "set a 5 minute timer" / "30 second )"
        R"(timer". Optional label shows in the banner.)",
        params({{"seconds", integer_in(1, 86400, "Countdown duration in seconds (1..86400).")},
                {"label", string_prop(R"(Optional banner text — defaults to "Timer done".)")}},
               {"seconds"}));
  // The playback tools are one tool type that acts on the part of its name after "media.".
  const std::pair<const char*, const char*> playback[] = {
      {"media.toggle",
       R"(Toggle play / pause on whatever media is currently playing or paused (Spotify, YouTube, etc.). )"
       R"(The right choice for "pause music" / "resume" / "play / pause" — picks the action automatically )"
       R"(from the session state.)"},
      {"media.play",
       "Resume media playback. Use when you specifically want to play (not toggle), e.g. after pausing "
       "earlier."},
      {"media.pause", R"(Pause media playback. Use for "pause music" when you know it's playing; otherwise prefer )"
                      R"(media.toggle.)"},
      {"media.next", R"(Skip to the next track / video on the current media session. "Skip" / "next song" / "next )"
                     R"(video".)"},
      {"media.prev", R"(Go to the previous track / video on the current media session. "Previous" / "go back".)"},
      {"media.status",
       R"(Read what's currently playing — app name, track title, artist, playback state. Use for "what's )"
       R"(playing" / "what song is this".)"},
      {"media.position",
       R"(Read the current track's position and duration. Returns position_ms, duration_ms, progress_pct, )"
       R"(remaining_ms. Use for "how much is left" / "how far in are we" / "is this song almost done".)"},
  };
  const Json playback_params = no_params();
  for (const auto& [name, description] : playback) d.add(name, description, playback_params);
  d.add("media.sessions",
        R"(List every active media session — Spotify, YouTube tab, VLC, Apple Music, etc. Returns AUMID, )"
        R"(friendly app name, current title/artist/album, and playback status (playing|paused|stopped). Use)"
        R"( when more than one player is alive and "pause" / "next" pick the wrong one.)",
        no_params());
  d.add("media.switch",
        R"(Pick which media session subsequent media.* calls operate on. Argument is either an exact AUMID )"
        R"((from media.sessions) or a friendly app name substring (e.g. "spotify", "vlc", "youtube"). Pass )"
        R"(appName="" (empty string) to clear the selection and revert to the OS's current session.)",
        params({{"appName", string_prop(R"(Exact AUMID, friendly app substring, or "" to clear.)")}}, {"appName"}));
  d.add("audio.devices",
        "List every active audio playback (render) device on this machine. Returns id, friendly_name, "
        "is_default, and kind for each. Use before audio.switch to find the exact device id or name "
        "substring to target.",
        no_params());
  d.add("audio.switch",
        R"(Set the Windows default audio playback device. Pass either deviceId (exact id from )"
        R"(audio.devices) or name (case-insensitive substring of friendly_name, e.g. "headphones" or )"
        R"("realtek"). At least one of the two must be provided.)",
        params({{"deviceId", string_prop("Exact device id from audio.devices.")},
                {"name", string_prop("Case-insensitive substring of friendly_name.")}}));
}

// Window, process and app lists, content search, network, screenshots and pointing.
void declare_lists_and_screen(Declarations& d) {
  d.add("windows.list",
        R"(List every visible top-level window the user has open. Returns title, exe stem, hwnd, minimized )"
        R"(flag, and monitor index per row. Use for "what's open" / "what apps am I running" / "which )"
        R"(windows do I have" questions, or when you need to pick a window before snap / focus / close. )"
        R"(Cloaked UWP windows (suspended) are filtered out.)",
        params({{"limit", integer_in(1, 60, "Max rows to return (default 30, hard cap 60).")}}));
  d.add("process.list",
        R"(List the top processes by CPU usage. Returns pid, exe name, cpu_pct (sampled across either the )"
        R"(cached prior tick or a ~120 ms cold window), and working_set_mb. Default top 10, hard cap 30. )"
        R"(Use for "what's using my CPU" / "why is my fan loud" / "is X still running" / "what's eating my )"
        R"(battery" questions. Pair with sys.status for the system-wide numbers.)",
        params({{"top", integer_in(1, 30, "How many processes to return (default 10, hard cap 30).")}}));
  d.add("file.grep",
        R"(Search file contents (not just names) for a substring across the user's docs. Default root is )"
        R"(~/Documents/Ostrel; use locationHint to switch to documents / downloads / desktop / pictures / )"
        R"(videos / music. Case-insensitive. Returns up to 50 hits (path, line, snippet). Skips binary )"
        R"(files. Use for "find the file where I wrote X" / "search my notes for Y".)",
        params({{"query", string_sized(1, 200, "Substring to search for (case-insensitive).")},
                {"locationHint",
                 string_enum({"ostrel", "documents", "downloads", "desktop", "pictures", "videos", "music"},
                             "Root to search under (default ostrel = ~/Documents/Ostrel).")},
                {"extensions",
                 array_of("string", R"(Optional list of file extensions to include (e.g. ["md", "txt"]). Default: any )"
                                    R"(text-like file.)")}},
               {"query"}));
  d.add("clipboard.history",
        R"(Return recent clipboard text entries (newest first), captured by the Ostrel clipboard listener )"
        R"(since startup. Up to 20 entries retained, in-process only — never persisted. Use for "paste what)"
        R"( I copied earlier" / "what was the URL I copied two ago" questions. Pair with clipboard.write + )"
        R"(input.shortcut to actually paste a chosen item.)",
        params({{"n", integer_in(1, 20, "How many entries to return (default 10, hard cap 20).")}}));
  d.add("network.status",
        R"(Read the local network state — list each adapter (Ethernet / WiFi / loopback) with its up/down )"
        R"(state, IPv4 addresses, and gateway. If WiFi is connected, also returns the SSID and signal )"
        R"(strength. Use for "am I on WiFi" / "what network am I on" / "what's my IP". Pair with sys.status)"
        R"( for the binary online check.)",
        no_params());
  d.add("apps.list",
        R"(List installed applications by reading the Windows Uninstall registry keys (machine + per-user).)"
        R"( Returns name, publisher, and install location per row. Filterable by case-insensitive )"
        R"(substring. Cached 5 minutes. Use for "what apps do I have installed" / "do I have X installed" /)"
        R"( when app.open needs help resolving an exe.)",
        params({{"filter", string_prop("Case-insensitive substring of name or publisher.")},
                {"limit", integer_in(1, 50, "Max rows to return (default 20, hard cap 50).")}}));
  d.add("screen.shot",
        R"(Capture a PNG screenshot of the foreground window (default) or the full primary monitor (set )"
        R"(scope="monitor"). Saves to ~/.ostrel/screens. Returns the saved path and dimensions. Pair with )"
        R"(screen.ocr to read text in the image when UIA can't (Electron without a11y, games, CAPTCHAs, )"
        R"(PDFs).)",
        params({{"scope", string_enum({"foreground", "monitor"}, R"(What to capture (default "foreground").)")}}));
  d.add("screen.ocr",
        R"(Extract text from an image using the Windows.Media.Ocr WinRT engine. If `path` is omitted, OCRs )"
        R"(the most recent screen.shot output. Returns text capped at ~8 KB. Use for "what does that error )"
        R"(message say" / "read the screen" — covers screens that UIA's screen.read can't.)",
        params({{"path", string_prop("Absolute path to a PNG/JPG. Defaults to the most recent screen.shot.")}}));
  d.add(
      "screen.point",
      R"(Move the user's REAL mouse cursor to (x,y) in physical screen pixels with a short visible glide,)"
      R"( with an optional text label. Use for "point at X", "show me where Y is", "move the cursor to )"
      R"(Z". Pair with vision.find for targeting. This MOVES the real cursor but does NOT click — to )"
      R"(click, use cursor.click (by coordinates) or ui.click (by element name). `dwell_ms` is accepted )"
      R"(for backward compatibility but ignored (the cursor simply stays where it lands). For a )"
      R"(NON-intrusive marker that does not move the real cursor — e.g. highlighting a spot during a )"
      R"(tutorial while the user keeps using their mouse — use screen.point.park instead.)",
      params({{"x", integer_prop("Target X in physical screen pixels.")},
              {"y", integer_prop("Target Y in physical screen pixels.")},
              {"label", string_prop("Optional label shown next to the sprite at the target.")},
              {"dwell_ms", integer_in(100, 60000,
                                      "Optional hover duration in ms after arrival. Clamped to [100, 60000]. Omit for "
                                      "the default 1.5 s.")}},
             {"x", "y"}));
  d.add("screen.point.park",
        R"(Spawn an on-screen pointer sprite that flies to (x,y) and STAYS there with a visible label until)"
        R"( screen.point.dismiss is called. Use ONLY for single-target awareness ("where is the close )"
        R"(button", "highlight the save icon for me"). For MULTI-STEP guidance with a click between steps, )"
        R"(use screen.tutorial.start + screen.tutorial.next instead — those wait for the user's click and )"
        R"(the sprite handoff is automatic. Returns a `session_id` (string) that you MUST pass to )"
        R"(screen.point.dismiss when done. Park is AWARENESS-ONLY: it does NOT move the real cursor; if you)"
        R"( call ui.click after park, the click lands where the user's real cursor is, NOT where the sprite)"
        R"( is parked. To click somewhere call ui.click directly — do not chain park → ui.click. Do NOT )"
        R"(chain park → another screen.point either — that stacks two visible pointers; call )"
        R"(screen.point.dismiss on the existing session id first.)",
        params({{"x", integer_prop("Target X in physical screen pixels.")},
                {"y", integer_prop("Target Y in physical screen pixels.")},
                {"label", string_prop("Short text shown next to the parked sprite. Capped at 60 chars; longer is "
                                      "truncated.")},
                {"narration",
                 string_prop("Optional spoken explanation logged with the park event (for trace + future HUD)."
                             " Capped at 600 chars. Not rendered visually.")}},
               {"x", "y"}));
  d.add("screen.point.dismiss",
        "Fade out parked pointer sprites. Call with NO arguments (or all:true) to dismiss EVERY parked "
        "sprite in one call — always prefer this at the end of a walkthrough. Pass session_id to dismiss "
        "one. Idempotent.",
        params({{"session_id",
                 string_prop("Session id returned by screen.point.park. Omit to dismiss all parked sprites.")},
                {"all", boolean_prop("Dismiss every parked sprite.")}}));
}

// Explanations, chess, documents, Chrome history, recall over the local store, background tasks and undo.
void declare_knowledge_and_tasks(Declarations& d) {
  d.add("explain.plan",
        R"(Plan HOW to explain a concept before you teach it. Use this FIRST for any NON-TRIVIAL )"
        R"(explanation — a multi-part concept, several equations, or a comparison (e.g. "explain diffusion )"
        R"(vs flow models"). Returns an ordered list of 'boards' (one diagram/idea each) with the best )"
        R"(medium (overlay drawing / Notepad / Paint) and concrete content, which you then execute )"
        R"(board-by-board while narrating. For a simple single-diagram concept (one triangle, one graph) )"
        R"(skip this and just draw it.)",
        params({{"topic", string_prop(R"(What to explain, e.g. "diffusion models".)")},
                {"audience",
                 string_prop(R"(Who you're explaining to / level (e.g. "a curious beginner", "an ML engineer"). )"
                             R"(Optional.)")},
                {"on_screen",
                 string_prop("What's currently on the user's screen relevant to the topic (a PDF, a diagram), "
                             "if any. Optional.")},
                {"prefer_app",
                 string_prop(R"(An app/medium the user explicitly asked for (e.g. "paint", "notepad"). Optional.)")}},
               {"topic"}));
  d.add(
      "chess.best_move",
      R"(Compute the engine-calculated best move for a chess position — ALWAYS use this for chess )"
      R"(coaching instead of guessing a move from the picture (a vision read blunders and hangs pieces). )"
      R"(Pass the game's MOVE LIST as `pgn` (read it off the screen, e.g. "1. d4 d5 2. Nc3 c6 3. e4 )"
      R"(dxe4") — it is replayed to the exact current position — or a `fen`. Move list is preferred )"
      R"((reading text is reliable; reading the board is not). Returns {found, side_to_move, from, to, )"
      R"(san, uci, eval_cp, mate}. Then `vision_find` the `from` and `to` squares and `draw_arrow` )"
      R"(between them.)",
      params({{"pgn", string_prop(R"(The move list in SAN, e.g. "1. d4 d5 2. Nc3 c6". Move numbers and +/#/!/? are )"
                                  R"(tolerated. Replayed from the start.)")},
              {"fen", string_prop("Alternative: a FEN of the current position. Prefer `pgn` when a move list is "
                                  "visible — it's far more reliable than reading the board.")},
              {"depth", integer_prop("Search depth (default 4, max 5).")},
              {"board", board_prop(R"(The board's on-screen rectangle (from vision_locate "the chess board", ONCE) so )"
                                   R"(the tool can return the from/to squares as exact PIXEL coordinates — then you )"
                                   R"(draw_arrow directly with from_xy/to_xy and DON'T need vision_find per square. )"
                                   R"({x,y,width,height} in physical screen px; white_bottom=true if White's pieces )"
                                   R"(are on the bottom half (the usual case when the user plays White), false if )"
                                   R"(Black is at the bottom.)")}}));
  d.add(
      "doc.parse",
      "Parse a document file (PDF, DOCX, XLSX, PPTX, JPG, PNG, TIFF) and return its text content. Use "
      "this whenever the user asks you to read, summarize, search, or answer questions about a file on "
      "disk. For large files, returns a preview + cache path; call again with `pages` to read specific "
      "page ranges.",
      params({{"path", string_prop("Absolute path or ~-expandable path to the file. Use file.find or clipboard.read "
                                   "first if the path isn't known.")},
              {"pages", string_prop(R"(Optional page range, e.g. "1-5", "1,3,7", "10-20,25". Omit to parse the whole )"
                                    R"(document.)")},
              {"format", string_enum({"text", "json"},
                                     "`text` returns plain extracted text (default). `json` returns liteparse's "
                                     "structured output with bounding boxes.")},
              {"ocr", boolean_prop("Force OCR even on text-bearing PDFs. Set true for scanned documents.")}},
             {"path"}));
  d.add("browser.history",
        R"(Read recent Chrome browsing history. Returns last N visits (URL, title, ts) most-recent first. )"
        R"(Optional `query` substring filters on title or URL (case-insensitive). Use for "what was that )"
        R"(GitHub repo I had open this morning" / "recent history with 'pull request'" / "last 10 sites I )"
        R"(visited". Read-only — never mutates Chrome data.)",
        params({{"query", string_prop("Optional case-insensitive substring filter on title or URL.")},
                {"limit", integer_in(1, 500, "How many rows to return (default 50, max 500).")}}));
  d.add("browser.bookmarks",
        R"(Read Chrome bookmarks. Returns a flat list of {title, url, folder} entries. Optional `query` )"
        R"(substring filters on title or URL (case-insensitive). Use for "find my bookmark for the Rust )"
        R"(book" / "list bookmarks with 'github'". Read-only.)",
        params({{"query", string_prop("Optional case-insensitive substring filter on title or URL.")},
                {"limit", integer_in(1, 1000, "How many entries to return (default 50, max 1000).")}}));
  d.add("memory.recall",
        R"(Recall what the user was doing recently on this PC. Reads local snapshots of foreground app, )"
        R"(open browser tabs, the last action, and recently-opened file from a bounded time window (default)"
        R"( last 5 minutes, max 60 minutes back). Use for "what was I doing X minutes ago", "what tabs did )"
        R"(I have open", "what apps have I used", "what was on screen before this". Returns structured )"
        R"(evidence; speak a natural summary back to the user. The data never leaves this machine.)",
        params({{"minutes_ago",
                 integer_in(0, 60,
                            "How many minutes back to centre the window. Default 5. Clamped to 60 (the local "
                            "history cap).")},
                {"minutes_window",
                 integer_in(1, 60, "Width of the window in minutes around minutes_ago. Default 10. Clamped to 60.")},
                {"limit", integer_in(1, 50, "Max snapshot rows to return. Default 12, hard cap 50.")}}));
  d.add("task.recall",
        R"(Recall recent multi-step tasks this assistant performed (the task ledger): goal, status (active )"
        R"(= unfinished), outcome, and — when an id is given — the step-by-step log of tools executed with )"
        R"(results. Use for "what were we doing", "continue where we left off", "what did you do for me )"
        R"(earlier", or to resume the UNFINISHED TASK from the session-start recap. Local data only.)",
        params({{"id", integer_prop("A specific task id — returns that task with its full step log. Omit to list "
                                    "recent tasks.")},
                {"status", string_enum({"active", "done", "failed", "abandoned"},
                                       "Filter the list by status. 'active' = unfinished tasks that can be resumed.")},
                {"limit", integer_in(1, 20, "Max tasks to list. Default 5, cap 20.")}}));
  d.add("journal.recall",
        "Recall durable learnings from the assistant's journal — notes about what worked, what failed, "
        "and app quirks recorded after past tasks (e.g. where a feature lives in a specific program). "
        "Optionally filtered to one app (foreground process name like 'resolve.exe'). Use before or "
        "during work in an app the assistant has touched before. Local data only.",
        params({{"app", string_prop("Foreground process name to filter by (e.g. 'chrome.exe'). Omit for all entries.")},
                {"limit", integer_in(1, 20, "Max entries. Default 5, cap 20.")}}));
  d.add(
      "task.start",
      "Hand a multi-step desktop job to the background task agent: it operates the computer step by "
      "step (open, click, type, verify), narrates progress, and you stay free to talk. USE THIS instead"
      " of chaining many tools yourself whenever the request is a job ('organize my downloads', 'fill "
      "this form from the PDF', 'rename my bank statement') rather than a single quick action. Pass the"
      " user's goal faithfully, with any constraints they stated. Returns immediately; progress arrives"
      " as [TASK] events — relay them briefly.",
      params({{"goal", string_prop("The job to perform, in the user's terms, with every constraint they mentioned.")}},
             {"goal"}));
  d.add("task.steer",
        "Redirect the RUNNING background task with a new user instruction ('skip the PDFs', 'use the blue"
        " template', 'do the downloads folder instead'). Use whenever the user comments on or adjusts the"
        " work in progress. The task continues with the correction applied.",
        params({{"instruction", string_prop("The user's adjustment, faithfully.")}}, {"instruction"}));
  d.add("task.stop",
        "Stop the running background task (user said stop / cancel / never mind / that's wrong). The task"
        " is recorded as stopped and will not be offered for resume.",
        no_params());
  d.add("task.status",
        "Report whether a background task is running, its goal, the latest progress event, and elapsed "
        "time. Use for 'how's it going', 'are you done yet', or before starting a new task.",
        no_params());
  d.add("ambient.summary",
        R"(Summarise the user's recent desktop activity into a grouped human-readable timeline. Buckets )"
        R"(foreground time into dwell segments per app, lists distinct clipboard hosts copied from, counts )"
        R"(tool dispatches (with failure breakdown), counts notes added, and groups file touches by path. )"
        R"(Use when the user asks "summarize what I've been doing", "give me a recap", "what apps have I )"
        R"(been using", "what's a one-paragraph summary of my activity". Use ambient.recall for a flat )"
        R"(chronological list. Defaults to the last 60 minutes; max 24h.)",
        params({{"minutes_ago",
                 integer_in(1, 1440, "How many minutes back to summarise. Default 60. Clamped to 1440 (24 hours).")}}));
  d.add("ambient.purge",
        R"(Delete recorded ambient activity events. Use when the user says "clear my activity history", )"
        R"("forget the last hour", "wipe what you remember from today", "purge ambient log". Without )"
        R"(`older_than_minutes` this wipes EVERY recorded ambient event — destructive, the voice )"
        R"(confirmation gate fires first. `older_than_minutes: 60` keeps the last hour and wipes everything)"
        R"( before that.)",
        params({{"older_than_minutes",
                 integer_from(0,
                              "Optional. When set, only delete rows older than this many minutes (e.g. 60 = "
                              "keep the last hour). Omit to wipe everything.")}}),
        kConfirm);
  d.add("ambient.recall",
        R"(Read the user's recent desktop activity timeline. Returns a structured list of events Ostrel has)"
        R"( observed: foreground app changes, clipboard writes (with credential patterns redacted), browser)"
        R"( navigations (host only), tool dispatches Ostrel ran, and notes added. Use for "what was I doing)"
        R"( this morning", "the spreadsheet I had open earlier", "did I copy that URL", "what apps have I )"
        R"(used in the last 30 minutes", "recent activity", "check the activity log". Returns up to 200 )"
        R"(events; defaults to the last 60 minutes. Data is local-only and never leaves this machine.)",
        params({{"minutes_ago",
                 integer_in(0, 1440, "How many minutes back to read. Default 60. Clamped to 1440 (24 hours).")},
                {"limit", integer_in(1, 200, "Max number of events to return. Default 40, hard cap 200.")},
                {"kinds", array_of("string",
                                   "Optional filter — only return events of these kinds. Recognised: "
                                   "foreground_changed, clipboard_changed, browser_navigated, tool_dispatched, "
                                   "note_added, file_touched, assistant_spoke, user_spoke, session_start, "
                                   "session_end.")}}));
  d.add("action.undo",
        R"(Roll back the most recent destructive op (within the last 10 minutes). Undoes: notes.delete )"
        R"((re-adds the body), notes.edit (restores previous body), clipboard.write (re-writes previous )"
        R"(clipboard), file.rename (swaps from/to). Returns ok=false if there's nothing recent to undo or )"
        R"(the last op is not undoable. Use for "undo that" / "wait, put that back" / "actually never )"
        R"(mind". Marked destructive so the model confirms before rolling back.)",
        no_params(), kConfirm);
}

}  // namespace

std::span<const PathParameter> path_parameters() {
  static constexpr PathParameter kPaths[] = {
      {"file.read", "name"},           {"file.read", "path"},          {"file.open", "name"},
      {"file.open", "path"},           {"file.write", "name"},         {"file.append", "name"},
      {"file.create", "name"},         {"file.mkdir", "name"},         {"file.delete", "name"},
      {"file.delete", "path"},         {"file.rename", "name"},        {"file.rename", "path"},
      {"file.move", "name"},           {"file.move", "path"},          {"file.move", "targetPath"},
      {"image.crop", "path"},          {"image.crop", "out_path"},     {"image.annotate", "path"},
      {"image.annotate", "out_path"},  {"vision.find", "image_path"},  {"vision.locate", "image_path"},
      {"vision.locate_points", "image_path"},                          {"screen.ocr", "path"},
      {"doc.parse", "path"},           {"browser.save_image", "out_path"},
      {"flow.wait", "value", "for=file"},
      {"flow.wait.any", "predicates[].value", "for=file"},
      {"flow.wait.all", "predicates[].value", "for=file"},
  };
  return kPaths;
}

std::vector<ToolSpec> core_specs() {
  Declarations d;
  declare_desktop_basics(d);
  declare_web_notes_media(d);
  declare_lists_and_screen(d);
  declare_knowledge_and_tasks(d);
  return d.take();
}

}  // namespace ostrel::actuator::catalogue
