// The catalogue's own declarations are what the speech models read: every text word for word, every schema
// keyword, bound and order exactly, in both providers' forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "core/tools/gemini_schema.hpp"
#include "core/tools/openai_schema.hpp"
#include "daemon/tools/catalogue.hpp"

namespace ostrel::actuator {
namespace {

using tools::Json;

struct Declared {
  const char* name;
  bool confirm;
  const char* description;
  const char* parameters;  // compact JSON with sorted keys, as the models receive it
};

constexpr bool kAsks = true;   // the user confirms each call
constexpr bool kRuns = false;

// In registration order.
const Declared kDeclared[] = {
    {"app.open", kRuns,
     R"~(Launch a desktop application by name. Use the executable stem or a well-known shell alias (e.g. )~"
     R"~("notepad", "chrome", "calc"). Spawns detached.)~",
     R"~({"properties":{"appName":{"description":"Application identifier — exe stem or shell alias.",)~"
     R"~("type":"string"}},"required":["appName"],"type":"object"})~"},
    {"app.focus", kRuns,
     R"~(Bring an already-running application's window to the foreground. Matches by executable name )~"
     R"~((case-insensitive substring).)~",
     R"~({"properties":{"appName":{"description":"Application identifier — exe stem.","type":"string"}},)~"
     R"~("required":["appName"],"type":"object"})~"},
    {"input.type", kRuns,
     R"~(Type literal text into the currently-focused control via synthesised keyboard events. Unicode )~"
     R"~(supported. Pass `targetApp` whenever you know the destination — the tool will refuse to type if the )~"
     R"~(wrong window is foreground, which prevents the most common Ostrel failure (keystrokes landing in the )~"
     R"~(wrong app after a focus race). For named keys (Enter, Escape, F-keys) use input.key; for shortcuts )~"
     R"~((Ctrl+S) use input.shortcut.)~",
     R"~({"properties":{"targetApp":{"description":"Optional exe-stem of the app these keystrokes MUST go to )~"
     R"~((e.g. \"notepad\", \"chrome\"). When set, the tool first checks GetForegroundWindow and refuses if the )~"
     R"~(foreground process doesn't match — preventing keystrokes from leaking into a different app that happens )~"
     R"~(to be focused. Strongly recommended whenever the user said where to type (\"type X in Notepad\", )~"
     R"~(\"search Y on chrome\").","type":"string"},"text":{"description":"Literal text to type at the focused )~"
     R"~(control.","type":"string"}},"required":["text"],"type":"object"})~"},
    {"input.key", kRuns,
     R"~(Press a single named key. Names: enter, escape, tab, space, backspace, delete, insert, home, end, )~"
     R"~(pageup, pagedown, up, down, left, right, f1..f12, plus single characters. Pass `targetApp` when you )~"
     R"~(know the destination so the tool can refuse on a focus mismatch.)~",
     R"~({"properties":{"key":{"description":"Key name (e.g. \"enter\", \"escape\", \"f5\").","type":"string"},)~"
     R"~("targetApp":{"description":"Optional exe-stem of the app these keystrokes MUST go to (e.g. \"notepad\", )~"
     R"~(\"chrome\"). When set, the tool first checks GetForegroundWindow and refuses if the foreground process )~"
     R"~(doesn't match — preventing keystrokes from leaking into a different app that happens to be focused. )~"
     R"~(Strongly recommended whenever the user said where to type (\"type X in Notepad\", \"search Y on )~"
     R"~(chrome\").","type":"string"}},"required":["key"],"type":"object"})~"},
    {"input.shortcut", kRuns,
     R"~(Press a keyboard chord. Modifiers: ctrl, alt, shift, win. Format "mod+mod+key" — e.g. "ctrl+s", )~"
     R"~("alt+f4", "ctrl+shift+t", "win+l". Pass `targetApp` when you know the destination so the tool can )~"
     R"~(refuse on a focus mismatch.)~",
     R"~({"properties":{"combo":{"description":"Chord like \"ctrl+s\" or \"ctrl+shift+t\".","type":"string"},)~"
     R"~("targetApp":{"description":"Optional exe-stem of the app these keystrokes MUST go to (e.g. \"notepad\", )~"
     R"~(\"chrome\"). When set, the tool first checks GetForegroundWindow and refuses if the foreground process )~"
     R"~(doesn't match — preventing keystrokes from leaking into a different app that happens to be focused. )~"
     R"~(Strongly recommended whenever the user said where to type (\"type X in Notepad\", \"search Y on )~"
     R"~(chrome\").","type":"string"}},"required":["combo"],"type":"object"})~"},
    {"system.volume", kRuns,
     R"~(Adjust the system master output volume. Actions: "up" / "down" bump by 10%; "mute" / "unmute" toggle )~"
     R"~(silence; "set" requires a `level` between 0.0 and 1.0.)~",
     R"~({"properties":{"action":{"description":"Volume action.","enum":["up","down","mute","unmute","set"],)~"
     R"~("type":"string"},"level":{"description":"Required only for action=\"set\" — absolute level 0.0..1.0.",)~"
     R"~("maximum":1.0,"minimum":0.0,"type":"number"}},"required":["action"],"type":"object"})~"},
    {"system.lock", kAsks,
     R"~(Lock the workstation immediately (Win+L equivalent). User-visible side effect — prompt the user before )~"
     R"~(dispatching unless the request is unambiguous.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"window.minimize", kRuns,
     R"~(Minimize a window. Targets the named app's first matching window if `appName` is given, otherwise the )~"
     R"~(currently focused window.)~",
     R"~({"properties":{"appName":{"description":"Executable stem to target (e.g. \"chrome\"). Omit to use the )~"
     R"~(currently focused window.","type":"string"}},"type":"object"})~"},
    {"window.maximize", kRuns,
     R"~(Maximize a window. Targets the named app's first matching window if `appName` is given, otherwise the )~"
     R"~(focused window.)~",
     R"~({"properties":{"appName":{"description":"Executable stem to target (e.g. \"chrome\"). Omit to use the )~"
     R"~(currently focused window.","type":"string"}},"type":"object"})~"},
    {"window.switch", kRuns,
     R"~(Cycle to the next window (Alt+Tab equivalent). Use when the user says "switch windows" / "next window" )~"
     R"~(without naming a specific app.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"app.close", kAsks,
     R"~(Gracefully close an application by posting WM_CLOSE to its first matching top-level window. The app may )~"
     R"~(prompt the user to save unsaved work.)~",
     R"~({"properties":{"appName":{"description":"Executable stem of the app to close (e.g. \"notepad\", )~"
     R"~(\"chrome\").","type":"string"}},"required":["appName"],"type":"object"})~"},
    {"clipboard.write", kRuns,
     R"~(Replace the system clipboard with the given text. Useful for handing data the user just produced (a )~"
     R"~(generated reply, a summary, a code snippet) over to whatever app they paste into next.)~",
     R"~({"properties":{"text":{"description":"Text to place on the clipboard, replacing prior contents.",)~"
     R"~("type":"string"}},"required":["text"],"type":"object"})~"},
    {"clipboard.read", kRuns,
     R"~(Return the current text contents of the system clipboard. Use when the user refers to "what I just )~"
     R"~(copied" / "the link in my clipboard" / similar.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"system.brightness", kRuns,
     R"~(Adjust display backlight brightness. Currently a stub (returns ok=false with a TODO marker) — the WMI )~"
     R"~(implementation lands in N3.x. Registered now so the planner has the surface and natural-language )~"
     R"~(requests like "make my screen brighter" route here cleanly.)~",
     R"~({"properties":{"action":{"description":"Brightness action.","enum":["up","down","set"],"type":"string"},)~"
     R"~("level":{"description":"Required only for action=\"set\" — absolute level 0.0..1.0.","maximum":1.0,)~"
     R"~("minimum":0.0,"type":"number"}},"required":["action"],"type":"object"})~"},
    {"web.fetch", kRuns,
     R"~(Fetch a web page and return its title plus the main text. Use to answer factual / "tldr this article" / )~"
     R"~("what's the latest on X" questions without driving the browser. Pass an absolute http(s) URL. Output is )~"
     R"~(capped to ~6 KB so summarise rather than quoting the full body.)~",
     R"~({"properties":{"url":{"description":"Absolute http(s) URL to fetch.","type":"string"}},)~"
     R"~("required":["url"],"type":"object"})~"},
    {"browser.research", kRuns,
     R"~(One-call research: search for a query, pick the top non-ad result, fetch its main text, return )~"
     R"~(everything. Use for "what is X", "who is X", "latest on X", "find me information about X" — questions )~"
     R"~(where the model needs to read a page but doesn't care which page. Does NOT drive Chrome — purely HTTP — )~"
     R"~(so it's fast and doesn't depend on browser_attached. Output is capped at ~6 KB of main text so )~"
     R"~(summarise rather than quoting.)~",
     R"~({"properties":{"query":{"description":"What to search for. Use natural language.","type":"string"}},)~"
     R"~("required":["query"],"type":"object"})~"},
    {"sys.status", kRuns,
     R"~(Read system vitals — battery percent + plugged state, RAM used / total, CPU load, foreground app name, )~"
     R"~(current local time, uptime, and online status. Use for ANY "how's my <X>" / "am I online" / "what time )~"
     R"~(is it" / "how much battery" question. One call returns everything; speak only the field the user asked )~"
     R"~(for.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"notes.add", kRuns,
     R"~(Save a quick personal note for the user. Use whenever they say "remember", "note", "save this", or )~"
     R"~(dictate a fact / phone number / shopping item / idea. Notes persist across sessions in )~"
     R"~(~/.ostrel/notes.jsonl.)~",
     R"~({"properties":{"text":{"description":"Note contents.","type":"string"}},"required":["text"],)~"
     R"~("type":"object"})~"},
    {"notes.list", kRuns,
     R"~(Read the most recent personal notes. Use for "what notes do I have" / "read my recent notes". Returns )~"
     R"~(the latest N (default 20, max 200).)~",
     R"~({"properties":{"max":{"description":"How many recent notes to return (default 20).","maximum":200,)~"
     R"~("minimum":1,"type":"integer"}},"type":"object"})~"},
    {"notes.search", kRuns,
     R"~(Find personal notes containing a query (case-insensitive substring). Use for "do I have a note about X" )~"
     R"~(/ "search my notes for Y". Returns up to 20 hits.)~",
     R"~({"properties":{"query":{"description":"Substring to match against note text.","type":"string"}},)~"
     R"~("required":["query"],"type":"object"})~"},
    {"notes.edit", kAsks,
     R"~(Replace the text of a single saved note by id. Get the id from notes.list / notes.search. Destructive — )~"
     R"~(the voice confirmation gate fires before this runs.)~",
     R"~({"properties":{"id":{"description":"Note id from notes.list/notes.search.","type":"string"},)~"
     R"~("text":{"description":"New text for the note.","type":"string"}},"required":["id","text"],)~"
     R"~("type":"object"})~"},
    {"notes.delete", kAsks,
     R"~(Delete a single saved note by id. Get the id from notes.list / notes.search. Destructive — the voice )~"
     R"~(confirmation gate fires before this runs. For "delete all my notes" use notes.clear instead.)~",
     R"~({"properties":{"id":{"description":"Note id from notes.list/notes.search.","type":"string"}},)~"
     R"~("required":["id"],"type":"object"})~"},
    {"notes.clear", kAsks,
     R"~(Delete EVERY saved personal note. Destructive — the voice confirmation gate fires before this runs.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"window.snap", kRuns,
     R"~(Snap a window to a screen edge or half. Directions: left, right, top, bottom, maximize, center, )~"
     R"~(restore. Targets the foreground window when appName is omitted; otherwise the named app's first )~"
     R"~(matching window. Multi-monitor aware — snapping stays on the current monitor.)~",
     R"~({"properties":{"appName":{"description":"Optional app exe-stem; defaults to the foreground window.",)~"
     R"~("type":"string"},"direction":{"description":"Where to snap the window.","enum":["left","right","top",)~"
     R"~("bottom","maximize","center","restore"],"type":"string"}},"required":["direction"],"type":"object"})~"},
    {"time.list", kRuns,
     R"~(List all pending reminders and timers in this Ostrel session, soonest first. Each row carries id, kind )~"
     R"~((remind|timer), label, and fires_in_seconds. Use for "what reminders do I have" / "what timers are )~"
     R"~(running". Reminders are not persisted across process restarts.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"time.cancel", kRuns,
     R"~(Cancel one or more pending reminders/timers. Pass either `id` (exact match from time.list) or `label` )~"
     R"~((case-insensitive substring — cancels every match). Returns the count of timers actually cancelled.)~",
     R"~({"properties":{"id":{"description":"Exact timer id from time.list.","type":"integer"},)~"
     R"~("label":{"description":"Case-insensitive substring to match against label.","type":"string"}},)~"
     R"~("type":"object"})~"},
    {"time.remind", kRuns,
     R"~(Schedule a reminder. The user will hear a beep and see a banner with the reminder text after the chosen )~"
     R"~(delay. Use for "remind me to <do X> in <Y>" / "remind me at <time>". Provide either `seconds` (delay )~"
     R"~(from now) — required for now; absolute-time scheduling is a follow-up.)~",
     R"~({"properties":{"seconds":{"description":"Delay from now in seconds (1..86400).","maximum":86400,)~"
     R"~("minimum":1,"type":"integer"},"text":{"description":"What to remind the user about.","type":"string"}},)~"
     R"~("required":["text","seconds"],"type":"object"})~"},
    {"time.timer", kRuns,
     R"~(Set a countdown timer that beeps when it elapses. Use for "set a 5 minute timer" / "30 second timer". )~"
     R"~(Optional label shows in the banner.)~",
     R"~({"properties":{"label":{"description":"Optional banner text — defaults to \"Timer done\".",)~"
     R"~("type":"string"},"seconds":{"description":"Countdown duration in seconds (1..86400).","maximum":86400,)~"
     R"~("minimum":1,"type":"integer"}},"required":["seconds"],"type":"object"})~"},
    {"media.toggle", kRuns,
     R"~(Toggle play / pause on whatever media is currently playing or paused (Spotify, YouTube, etc.). The )~"
     R"~(right choice for "pause music" / "resume" / "play / pause" — picks the action automatically from the )~"
     R"~(session state.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"media.play", kRuns,
     R"~(Resume media playback. Use when you specifically want to play (not toggle), e.g. after pausing earlier.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"media.pause", kRuns,
     R"~(Pause media playback. Use for "pause music" when you know it's playing; otherwise prefer media.toggle.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"media.next", kRuns,
     R"~(Skip to the next track / video on the current media session. "Skip" / "next song" / "next video".)~",
     R"~({"properties":{},"type":"object"})~"},
    {"media.prev", kRuns,
     R"~(Go to the previous track / video on the current media session. "Previous" / "go back".)~",
     R"~({"properties":{},"type":"object"})~"},
    {"media.status", kRuns,
     R"~(Read what's currently playing — app name, track title, artist, playback state. Use for "what's playing" )~"
     R"~(/ "what song is this".)~",
     R"~({"properties":{},"type":"object"})~"},
    {"media.position", kRuns,
     R"~(Read the current track's position and duration. Returns position_ms, duration_ms, progress_pct, )~"
     R"~(remaining_ms. Use for "how much is left" / "how far in are we" / "is this song almost done".)~",
     R"~({"properties":{},"type":"object"})~"},
    {"media.sessions", kRuns,
     R"~(List every active media session — Spotify, YouTube tab, VLC, Apple Music, etc. Returns AUMID, friendly )~"
     R"~(app name, current title/artist/album, and playback status (playing|paused|stopped). Use when more than )~"
     R"~(one player is alive and "pause" / "next" pick the wrong one.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"media.switch", kRuns,
     R"~(Pick which media session subsequent media.* calls operate on. Argument is either an exact AUMID (from )~"
     R"~(media.sessions) or a friendly app name substring (e.g. "spotify", "vlc", "youtube"). Pass appName="" )~"
     R"~((empty string) to clear the selection and revert to the OS's current session.)~",
     R"~({"properties":{"appName":{"description":"Exact AUMID, friendly app substring, or \"\" to clear.",)~"
     R"~("type":"string"}},"required":["appName"],"type":"object"})~"},
    {"audio.devices", kRuns,
     R"~(List every active audio playback (render) device on this machine. Returns id, friendly_name, is_default,)~"
     R"~( and kind for each. Use before audio.switch to find the exact device id or name substring to target.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"audio.switch", kRuns,
     R"~(Set the Windows default audio playback device. Pass either deviceId (exact id from audio.devices) or )~"
     R"~(name (case-insensitive substring of friendly_name, e.g. "headphones" or "realtek"). At least one of the )~"
     R"~(two must be provided.)~",
     R"~({"properties":{"deviceId":{"description":"Exact device id from audio.devices.","type":"string"},)~"
     R"~("name":{"description":"Case-insensitive substring of friendly_name.","type":"string"}},"type":"object"})~"},
    {"windows.list", kRuns,
     R"~(List every visible top-level window the user has open. Returns title, exe stem, hwnd, minimized flag, )~"
     R"~(and monitor index per row. Use for "what's open" / "what apps am I running" / "which windows do I have" )~"
     R"~(questions, or when you need to pick a window before snap / focus / close. Cloaked UWP windows )~"
     R"~((suspended) are filtered out.)~",
     R"~({"properties":{"limit":{"description":"Max rows to return (default 30, hard cap 60).","maximum":60,)~"
     R"~("minimum":1,"type":"integer"}},"type":"object"})~"},
    {"process.list", kRuns,
     R"~(List the top processes by CPU usage. Returns pid, exe name, cpu_pct (sampled across either the cached )~"
     R"~(prior tick or a ~120 ms cold window), and working_set_mb. Default top 10, hard cap 30. Use for "what's )~"
     R"~(using my CPU" / "why is my fan loud" / "is X still running" / "what's eating my battery" questions. )~"
     R"~(Pair with sys.status for the system-wide numbers.)~",
     R"~({"properties":{"top":{"description":"How many processes to return (default 10, hard cap 30).",)~"
     R"~("maximum":30,"minimum":1,"type":"integer"}},"type":"object"})~"},
    {"file.grep", kRuns,
     R"~(Search file contents (not just names) for a substring across the user's docs. Default root is )~"
     R"~(~/Documents/Ostrel; use locationHint to switch to documents / downloads / desktop / pictures / videos / )~"
     R"~(music. Case-insensitive. Returns up to 50 hits (path, line, snippet). Skips binary files. Use for "find )~"
     R"~(the file where I wrote X" / "search my notes for Y".)~",
     R"~({"properties":{"extensions":{"description":"Optional list of file extensions to include (e.g. [\"md\", )~"
     R"~(\"txt\"]). Default: any text-like file.","items":{"type":"string"},"type":"array"},)~"
     R"~("locationHint":{"description":"Root to search under (default ostrel = ~/Documents/Ostrel).",)~"
     R"~("enum":["ostrel","documents","downloads","desktop","pictures","videos","music"],"type":"string"},)~"
     R"~("query":{"description":"Substring to search for (case-insensitive).","maxLength":200,"minLength":1,)~"
     R"~("type":"string"}},"required":["query"],"type":"object"})~"},
    {"clipboard.history", kRuns,
     R"~(Return recent clipboard text entries (newest first), captured by the Ostrel clipboard listener since )~"
     R"~(startup. Up to 20 entries retained, in-process only — never persisted. Use for "paste what I copied )~"
     R"~(earlier" / "what was the URL I copied two ago" questions. Pair with clipboard.write + input.shortcut to )~"
     R"~(actually paste a chosen item.)~",
     R"~({"properties":{"n":{"description":"How many entries to return (default 10, hard cap 20).","maximum":20,)~"
     R"~("minimum":1,"type":"integer"}},"type":"object"})~"},
    {"network.status", kRuns,
     R"~(Read the local network state — list each adapter (Ethernet / WiFi / loopback) with its up/down state, )~"
     R"~(IPv4 addresses, and gateway. If WiFi is connected, also returns the SSID and signal strength. Use for )~"
     R"~("am I on WiFi" / "what network am I on" / "what's my IP". Pair with sys.status for the binary online )~"
     R"~(check.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"apps.list", kRuns,
     R"~(List installed applications by reading the Windows Uninstall registry keys (machine + per-user). )~"
     R"~(Returns name, publisher, and install location per row. Filterable by case-insensitive substring. Cached )~"
     R"~(5 minutes. Use for "what apps do I have installed" / "do I have X installed" / when app.open needs help )~"
     R"~(resolving an exe.)~",
     R"~({"properties":{"filter":{"description":"Case-insensitive substring of name or publisher.",)~"
     R"~("type":"string"},"limit":{"description":"Max rows to return (default 20, hard cap 50).","maximum":50,)~"
     R"~("minimum":1,"type":"integer"}},"type":"object"})~"},
    {"screen.shot", kRuns,
     R"~(Capture a PNG screenshot of the foreground window (default) or the full primary monitor (set )~"
     R"~(scope="monitor"). Saves to ~/.ostrel/screens. Returns the saved path and dimensions. Pair with )~"
     R"~(screen.ocr to read text in the image when UIA can't (Electron without a11y, games, CAPTCHAs, PDFs).)~",
     R"~({"properties":{"scope":{"description":"What to capture (default \"foreground\").","enum":["foreground",)~"
     R"~("monitor"],"type":"string"}},"type":"object"})~"},
    {"screen.ocr", kRuns,
     R"~(Extract text from an image using the Windows.Media.Ocr WinRT engine. If `path` is omitted, OCRs the )~"
     R"~(most recent screen.shot output. Returns text capped at ~8 KB. Use for "what does that error message )~"
     R"~(say" / "read the screen" — covers screens that UIA's screen.read can't.)~",
     R"~({"properties":{"path":{"description":"Absolute path to a PNG/JPG. Defaults to the most recent )~"
     R"~(screen.shot.","type":"string"}},"type":"object"})~"},
    {"screen.point", kRuns,
     R"~(Move the user's REAL mouse cursor to (x,y) in physical screen pixels with a short visible glide, with )~"
     R"~(an optional text label. Use for "point at X", "show me where Y is", "move the cursor to Z". Pair with )~"
     R"~(vision.find for targeting. This MOVES the real cursor but does NOT click — to click, use cursor.click )~"
     R"~((by coordinates) or ui.click (by element name). `dwell_ms` is accepted for backward compatibility but )~"
     R"~(ignored (the cursor simply stays where it lands). For a NON-intrusive marker that does not move the )~"
     R"~(real cursor — e.g. highlighting a spot during a tutorial while the user keeps using their mouse — use )~"
     R"~(screen.point.park instead.)~",
     R"~({"properties":{"dwell_ms":{"description":"Optional hover duration in ms after arrival. Clamped to [100, )~"
     R"~(60000]. Omit for the default 1.5 s.","maximum":60000,"minimum":100,"type":"integer"},)~"
     R"~("label":{"description":"Optional label shown next to the sprite at the target.","type":"string"},)~"
     R"~("x":{"description":"Target X in physical screen pixels.","type":"integer"},"y":{"description":"Target Y )~"
     R"~(in physical screen pixels.","type":"integer"}},"required":["x","y"],"type":"object"})~"},
    {"screen.point.park", kRuns,
     R"~(Spawn an on-screen pointer sprite that flies to (x,y) and STAYS there with a visible label until )~"
     R"~(screen.point.dismiss is called. Use ONLY for single-target awareness ("where is the close button", )~"
     R"~("highlight the save icon for me"). For MULTI-STEP guidance with a click between steps, use )~"
     R"~(screen.tutorial.start + screen.tutorial.next instead — those wait for the user's click and the sprite )~"
     R"~(handoff is automatic. Returns a `session_id` (string) that you MUST pass to screen.point.dismiss when )~"
     R"~(done. Park is AWARENESS-ONLY: it does NOT move the real cursor; if you call ui.click after park, the )~"
     R"~(click lands where the user's real cursor is, NOT where the sprite is parked. To click somewhere call )~"
     R"~(ui.click directly — do not chain park → ui.click. Do NOT chain park → another screen.point either — )~"
     R"~(that stacks two visible pointers; call screen.point.dismiss on the existing session id first.)~",
     R"~({"properties":{"label":{"description":"Short text shown next to the parked sprite. Capped at 60 chars; )~"
     R"~(longer is truncated.","type":"string"},"narration":{"description":"Optional spoken explanation logged )~"
     R"~(with the park event (for trace + future HUD). Capped at 600 chars. Not rendered visually.",)~"
     R"~("type":"string"},"x":{"description":"Target X in physical screen pixels.","type":"integer"},)~"
     R"~("y":{"description":"Target Y in physical screen pixels.","type":"integer"}},"required":["x","y"],)~"
     R"~("type":"object"})~"},
    {"screen.point.dismiss", kRuns,
     R"~(Fade out parked pointer sprites. Call with NO arguments (or all:true) to dismiss EVERY parked sprite in )~"
     R"~(one call — always prefer this at the end of a walkthrough. Pass session_id to dismiss one. Idempotent.)~",
     R"~({"properties":{"all":{"description":"Dismiss every parked sprite.","type":"boolean"},)~"
     R"~("session_id":{"description":"Session id returned by screen.point.park. Omit to dismiss all parked )~"
     R"~(sprites.","type":"string"}},"type":"object"})~"},
    {"explain.plan", kRuns,
     R"~(Plan HOW to explain a concept before you teach it. Use this FIRST for any NON-TRIVIAL explanation — a )~"
     R"~(multi-part concept, several equations, or a comparison (e.g. "explain diffusion vs flow models"). )~"
     R"~(Returns an ordered list of 'boards' (one diagram/idea each) with the best medium (overlay drawing / )~"
     R"~(Notepad / Paint) and concrete content, which you then execute board-by-board while narrating. For a )~"
     R"~(simple single-diagram concept (one triangle, one graph) skip this and just draw it.)~",
     R"~({"properties":{"audience":{"description":"Who you're explaining to / level (e.g. \"a curious beginner\",)~"
     R"~( \"an ML engineer\"). Optional.","type":"string"},"on_screen":{"description":"What's currently on the )~"
     R"~(user's screen relevant to the topic (a PDF, a diagram), if any. Optional.","type":"string"},)~"
     R"~("prefer_app":{"description":"An app/medium the user explicitly asked for (e.g. \"paint\", \"notepad\"). )~"
     R"~(Optional.","type":"string"},"topic":{"description":"What to explain, e.g. \"diffusion models\".",)~"
     R"~("type":"string"}},"required":["topic"],"type":"object"})~"},
    {"chess.best_move", kRuns,
     R"~(Compute the engine-calculated best move for a chess position — ALWAYS use this for chess coaching )~"
     R"~(instead of guessing a move from the picture (a vision read blunders and hangs pieces). Pass the game's )~"
     R"~(MOVE LIST as `pgn` (read it off the screen, e.g. "1. d4 d5 2. Nc3 c6 3. e4 dxe4") — it is replayed to )~"
     R"~(the exact current position — or a `fen`. Move list is preferred (reading text is reliable; reading the )~"
     R"~(board is not). Returns {found, side_to_move, from, to, san, uci, eval_cp, mate}. Then `vision_find` the )~"
     R"~(`from` and `to` squares and `draw_arrow` between them.)~",
     R"~({"properties":{"board":{"description":"The board's on-screen rectangle (from vision_locate \"the chess )~"
     R"~(board\", ONCE) so the tool can return the from/to squares as exact PIXEL coordinates — then you )~"
     R"~(draw_arrow directly with from_xy/to_xy and DON'T need vision_find per square. {x,y,width,height} in )~"
     R"~(physical screen px; white_bottom=true if White's pieces are on the bottom half (the usual case when the )~"
     R"~(user plays White), false if Black is at the bottom.","properties":{"height":{"type":"number"},)~"
     R"~("white_bottom":{"type":"boolean"},"width":{"type":"number"},"x":{"type":"number"},)~"
     R"~("y":{"type":"number"}},"type":"object"},"depth":{"description":"Search depth (default 4, max 5).",)~"
     R"~("type":"integer"},"fen":{"description":"Alternative: a FEN of the current position. Prefer `pgn` when a )~"
     R"~(move list is visible — it's far more reliable than reading the board.","type":"string"},)~"
     R"~("pgn":{"description":"The move list in SAN, e.g. \"1. d4 d5 2. Nc3 c6\". Move numbers and +/#/!/? are )~"
     R"~(tolerated. Replayed from the start.","type":"string"}},"type":"object"})~"},
    {"doc.parse", kRuns,
     R"~(Parse a document file (PDF, DOCX, XLSX, PPTX, JPG, PNG, TIFF) and return its text content. Use this )~"
     R"~(whenever the user asks you to read, summarize, search, or answer questions about a file on disk. For )~"
     R"~(large files, returns a preview + cache path; call again with `pages` to read specific page ranges.)~",
     R"~({"properties":{"format":{"description":"`text` returns plain extracted text (default). `json` returns )~"
     R"~(liteparse's structured output with bounding boxes.","enum":["text","json"],"type":"string"},)~"
     R"~("ocr":{"description":"Force OCR even on text-bearing PDFs. Set true for scanned documents.",)~"
     R"~("type":"boolean"},"pages":{"description":"Optional page range, e.g. \"1-5\", \"1,3,7\", \"10-20,25\". )~"
     R"~(Omit to parse the whole document.","type":"string"},"path":{"description":"Absolute path or )~"
     R"~(~-expandable path to the file. Use file.find or clipboard.read first if the path isn't known.",)~"
     R"~("type":"string"}},"required":["path"],"type":"object"})~"},
    {"browser.history", kRuns,
     R"~(Read recent Chrome browsing history. Returns last N visits (URL, title, ts) most-recent first. Optional )~"
     R"~(`query` substring filters on title or URL (case-insensitive). Use for "what was that GitHub repo I had )~"
     R"~(open this morning" / "recent history with 'pull request'" / "last 10 sites I visited". Read-only — )~"
     R"~(never mutates Chrome data.)~",
     R"~({"properties":{"limit":{"description":"How many rows to return (default 50, max 500).","maximum":500,)~"
     R"~("minimum":1,"type":"integer"},"query":{"description":"Optional case-insensitive substring filter on )~"
     R"~(title or URL.","type":"string"}},"type":"object"})~"},
    {"browser.bookmarks", kRuns,
     R"~(Read Chrome bookmarks. Returns a flat list of {title, url, folder} entries. Optional `query` substring )~"
     R"~(filters on title or URL (case-insensitive). Use for "find my bookmark for the Rust book" / "list )~"
     R"~(bookmarks with 'github'". Read-only.)~",
     R"~({"properties":{"limit":{"description":"How many entries to return (default 50, max 1000).",)~"
     R"~("maximum":1000,"minimum":1,"type":"integer"},"query":{"description":"Optional case-insensitive )~"
     R"~(substring filter on title or URL.","type":"string"}},"type":"object"})~"},
    {"memory.recall", kRuns,
     R"~(Recall what the user was doing recently on this PC. Reads local snapshots of foreground app, open )~"
     R"~(browser tabs, the last action, and recently-opened file from a bounded time window (default last 5 )~"
     R"~(minutes, max 60 minutes back). Use for "what was I doing X minutes ago", "what tabs did I have open", )~"
     R"~("what apps have I used", "what was on screen before this". Returns structured evidence; speak a natural )~"
     R"~(summary back to the user. The data never leaves this machine.)~",
     R"~({"properties":{"limit":{"description":"Max snapshot rows to return. Default 12, hard cap 50.",)~"
     R"~("maximum":50,"minimum":1,"type":"integer"},"minutes_ago":{"description":"How many minutes back to )~"
     R"~(centre the window. Default 5. Clamped to 60 (the local history cap).","maximum":60,"minimum":0,)~"
     R"~("type":"integer"},"minutes_window":{"description":"Width of the window in minutes around minutes_ago. )~"
     R"~(Default 10. Clamped to 60.","maximum":60,"minimum":1,"type":"integer"}},"type":"object"})~"},
    {"task.recall", kRuns,
     R"~(Recall recent multi-step tasks this assistant performed (the task ledger): goal, status (active = )~"
     R"~(unfinished), outcome, and — when an id is given — the step-by-step log of tools executed with results. )~"
     R"~(Use for "what were we doing", "continue where we left off", "what did you do for me earlier", or to )~"
     R"~(resume the UNFINISHED TASK from the session-start recap. Local data only.)~",
     R"~({"properties":{"id":{"description":"A specific task id — returns that task with its full step log. Omit )~"
     R"~(to list recent tasks.","type":"integer"},"limit":{"description":"Max tasks to list. Default 5, cap 20.",)~"
     R"~("maximum":20,"minimum":1,"type":"integer"},"status":{"description":"Filter the list by status. 'active' )~"
     R"~(= unfinished tasks that can be resumed.","enum":["active","done","failed","abandoned"],)~"
     R"~("type":"string"}},"type":"object"})~"},
    {"journal.recall", kRuns,
     R"~(Recall durable learnings from the assistant's journal — notes about what worked, what failed, and app )~"
     R"~(quirks recorded after past tasks (e.g. where a feature lives in a specific program). Optionally )~"
     R"~(filtered to one app (foreground process name like 'resolve.exe'). Use before or during work in an app )~"
     R"~(the assistant has touched before. Local data only.)~",
     R"~({"properties":{"app":{"description":"Foreground process name to filter by (e.g. 'chrome.exe'). Omit for )~"
     R"~(all entries.","type":"string"},"limit":{"description":"Max entries. Default 5, cap 20.","maximum":20,)~"
     R"~("minimum":1,"type":"integer"}},"type":"object"})~"},
    {"task.start", kRuns,
     R"~(Hand a multi-step desktop job to the background task agent: it operates the computer step by step (open,)~"
     R"~( click, type, verify), narrates progress, and you stay free to talk. USE THIS instead of chaining many )~"
     R"~(tools yourself whenever the request is a job ('organize my downloads', 'fill this form from the PDF', )~"
     R"~('rename my bank statement') rather than a single quick action. Pass the user's goal faithfully, with )~"
     R"~(any constraints they stated. Returns immediately; progress arrives as [TASK] events — relay them )~"
     R"~(briefly.)~",
     R"~({"properties":{"goal":{"description":"The job to perform, in the user's terms, with every constraint )~"
     R"~(they mentioned.","type":"string"}},"required":["goal"],"type":"object"})~"},
    {"task.steer", kRuns,
     R"~(Redirect the RUNNING background task with a new user instruction ('skip the PDFs', 'use the blue )~"
     R"~(template', 'do the downloads folder instead'). Use whenever the user comments on or adjusts the work in )~"
     R"~(progress. The task continues with the correction applied.)~",
     R"~({"properties":{"instruction":{"description":"The user's adjustment, faithfully.","type":"string"}},)~"
     R"~("required":["instruction"],"type":"object"})~"},
    {"task.stop", kRuns,
     R"~(Stop the running background task (user said stop / cancel / never mind / that's wrong). The task is )~"
     R"~(recorded as stopped and will not be offered for resume.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"task.status", kRuns,
     R"~(Report whether a background task is running, its goal, the latest progress event, and elapsed time. Use )~"
     R"~(for 'how's it going', 'are you done yet', or before starting a new task.)~",
     R"~({"properties":{},"type":"object"})~"},
    {"ambient.summary", kRuns,
     R"~(Summarise the user's recent desktop activity into a grouped human-readable timeline. Buckets foreground )~"
     R"~(time into dwell segments per app, lists distinct clipboard hosts copied from, counts tool dispatches )~"
     R"~((with failure breakdown), counts notes added, and groups file touches by path. Use when the user asks )~"
     R"~("summarize what I've been doing", "give me a recap", "what apps have I been using", "what's a )~"
     R"~(one-paragraph summary of my activity". Use ambient.recall for a flat chronological list. Defaults to )~"
     R"~(the last 60 minutes; max 24h.)~",
     R"~({"properties":{"minutes_ago":{"description":"How many minutes back to summarise. Default 60. Clamped to )~"
     R"~(1440 (24 hours).","maximum":1440,"minimum":1,"type":"integer"}},"type":"object"})~"},
    {"ambient.purge", kAsks,
     R"~(Delete recorded ambient activity events. Use when the user says "clear my activity history", "forget )~"
     R"~(the last hour", "wipe what you remember from today", "purge ambient log". Without `older_than_minutes` )~"
     R"~(this wipes EVERY recorded ambient event — destructive, the voice confirmation gate fires first. )~"
     R"~(`older_than_minutes: 60` keeps the last hour and wipes everything before that.)~",
     R"~({"properties":{"older_than_minutes":{"description":"Optional. When set, only delete rows older than )~"
     R"~(this many minutes (e.g. 60 = keep the last hour). Omit to wipe everything.","minimum":0,)~"
     R"~("type":"integer"}},"type":"object"})~"},
    {"ambient.recall", kRuns,
     R"~(Read the user's recent desktop activity timeline. Returns a structured list of events Ostrel has )~"
     R"~(observed: foreground app changes, clipboard writes (with credential patterns redacted), browser )~"
     R"~(navigations (host only), tool dispatches Ostrel ran, and notes added. Use for "what was I doing this )~"
     R"~(morning", "the spreadsheet I had open earlier", "did I copy that URL", "what apps have I used in the )~"
     R"~(last 30 minutes", "recent activity", "check the activity log". Returns up to 200 events; defaults to )~"
     R"~(the last 60 minutes. Data is local-only and never leaves this machine.)~",
     R"~({"properties":{"kinds":{"description":"Optional filter — only return events of these kinds. Recognised: )~"
     R"~(foreground_changed, clipboard_changed, browser_navigated, tool_dispatched, note_added, file_touched, )~"
     R"~(assistant_spoke, user_spoke, session_start, session_end.","items":{"type":"string"},"type":"array"},)~"
     R"~("limit":{"description":"Max number of events to return. Default 40, hard cap 200.","maximum":200,)~"
     R"~("minimum":1,"type":"integer"},"minutes_ago":{"description":"How many minutes back to read. Default 60. )~"
     R"~(Clamped to 1440 (24 hours).","maximum":1440,"minimum":0,"type":"integer"}},"type":"object"})~"},
    {"action.undo", kAsks,
     R"~(Roll back the most recent destructive op (within the last 10 minutes). Undoes: notes.delete (re-adds )~"
     R"~(the body), notes.edit (restores previous body), clipboard.write (re-writes previous clipboard), )~"
     R"~(file.rename (swaps from/to). Returns ok=false if there's nothing recent to undo or the last op is not )~"
     R"~(undoable. Use for "undo that" / "wait, put that back" / "actually never mind". Marked destructive so )~"
     R"~(the model confirms before rolling back.)~",
     R"~({"properties":{},"type":"object"})~"},
};

TEST(Catalogue, DeclaresEveryToolWordForWordInRegistrationOrder) {
  const auto specs = catalogue::core_specs();
  ASSERT_EQ(specs.size(), std::size(kDeclared));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& want = kDeclared[i];
    const auto& spec = specs[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(spec.name, want.name);
    EXPECT_EQ(spec.requires_confirmation, want.confirm);
    EXPECT_EQ(spec.description, want.description);
    // Compared as text: the number kinds matter (0.0 and 1.0 stay floating-point, integer bounds stay integers).
    const Json expected = Json::parse(want.parameters);
    EXPECT_EQ(spec.parameters.dump(), expected.dump()) << Json::diff(expected, spec.parameters).dump();
  }
}

struct ProviderForms {
  const char* name;
  const char* openai;
  const char* gemini;
};

const ProviderForms kForms[] = {
    {"system.lock",
     R"~({"description":"Lock the workstation immediately (Win+L equivalent). User-visible side effect — prompt )~"
     R"~(the user before dispatching unless the request is unambiguous.","name":"system_lock",)~"
     R"~("parameters":{"additionalProperties":false,"properties":{},"type":"object"},"type":"function"})~",
     R"~({"description":"Lock the workstation immediately (Win+L equivalent). User-visible side effect — prompt )~"
     R"~(the user before dispatching unless the request is unambiguous.","name":"system_lock",)~"
     R"~("parameters":{"properties":{},"type":"OBJECT"}})~"},
    {"file.grep",
     R"~({"description":"Search file contents (not just names) for a substring across the user's docs. Default )~"
     R"~(root is ~/Documents/Ostrel; use locationHint to switch to documents / downloads / desktop / pictures / )~"
     R"~(videos / music. Case-insensitive. Returns up to 50 hits (path, line, snippet). Skips binary files. Use )~"
     R"~(for \"find the file where I wrote X\" / \"search my notes for Y\".","name":"file_grep",)~"
     R"~("parameters":{"additionalProperties":false,"properties":{"extensions":{"description":"Optional list of )~"
     R"~(file extensions to include (e.g. [\"md\", \"txt\"]). Default: any text-like file.",)~"
     R"~("items":{"type":"string"},"type":"array"},"locationHint":{"description":"Root to search under (default )~"
     R"~(ostrel = ~/Documents/Ostrel).","enum":["ostrel","documents","downloads","desktop","pictures","videos",)~"
     R"~("music"],"type":"string"},"query":{"description":"Substring to search for (case-insensitive).",)~"
     R"~("maxLength":200,"minLength":1,"type":"string"}},"required":["query"],"type":"object"},"type":"function"})~",
     R"~({"description":"Search file contents (not just names) for a substring across the user's docs. Default )~"
     R"~(root is ~/Documents/Ostrel; use locationHint to switch to documents / downloads / desktop / pictures / )~"
     R"~(videos / music. Case-insensitive. Returns up to 50 hits (path, line, snippet). Skips binary files. Use )~"
     R"~(for \"find the file where I wrote X\" / \"search my notes for Y\".","name":"file_grep",)~"
     R"~("parameters":{"properties":{"extensions":{"description":"Optional list of file extensions to include )~"
     R"~((e.g. [\"md\", \"txt\"]). Default: any text-like file.","items":{"type":"STRING"},"type":"ARRAY"},)~"
     R"~("locationHint":{"description":"Root to search under (default ostrel = ~/Documents/Ostrel).",)~"
     R"~("enum":["ostrel","documents","downloads","desktop","pictures","videos","music"],"type":"STRING"},)~"
     R"~("query":{"description":"Substring to search for (case-insensitive).","maxLength":200,"minLength":1,)~"
     R"~("type":"STRING"}},"required":["query"],"type":"OBJECT"}})~"},
    {"task.recall",
     R"~({"description":"Recall recent multi-step tasks this assistant performed (the task ledger): goal, status )~"
     R"~((active = unfinished), outcome, and — when an id is given — the step-by-step log of tools executed with )~"
     R"~(results. Use for \"what were we doing\", \"continue where we left off\", \"what did you do for me )~"
     R"~(earlier\", or to resume the UNFINISHED TASK from the session-start recap. Local data only.",)~"
     R"~("name":"task_recall","parameters":{"additionalProperties":false,"properties":{"id":{"description":"A )~"
     R"~(specific task id — returns that task with its full step log. Omit to list recent tasks.",)~"
     R"~("type":"integer"},"limit":{"description":"Max tasks to list. Default 5, cap 20.","maximum":20,)~"
     R"~("minimum":1,"type":"integer"},"status":{"description":"Filter the list by status. 'active' = unfinished )~"
     R"~(tasks that can be resumed.","enum":["active","done","failed","abandoned"],"type":"string"}},)~"
     R"~("type":"object"},"type":"function"})~",
     R"~({"description":"Recall recent multi-step tasks this assistant performed (the task ledger): goal, status )~"
     R"~((active = unfinished), outcome, and — when an id is given — the step-by-step log of tools executed with )~"
     R"~(results. Use for \"what were we doing\", \"continue where we left off\", \"what did you do for me )~"
     R"~(earlier\", or to resume the UNFINISHED TASK from the session-start recap. Local data only.",)~"
     R"~("name":"task_recall","parameters":{"properties":{"id":{"description":"A specific task id — returns that )~"
     R"~(task with its full step log. Omit to list recent tasks.","type":"INTEGER"},"limit":{"description":"Max )~"
     R"~(tasks to list. Default 5, cap 20.","maximum":20,"minimum":1,"type":"INTEGER"},)~"
     R"~("status":{"description":"Filter the list by status. 'active' = unfinished tasks that can be resumed.",)~"
     R"~("enum":["active","done","failed","abandoned"],"type":"STRING"}},"type":"OBJECT"}})~"},
};

TEST(Catalogue, ReachesBothProvidersInTheirExactForms) {
  const auto specs = catalogue::core_specs();
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    auto spec = std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.name == form.name; });
    ASSERT_NE(spec, specs.end());
    EXPECT_EQ(tools::openai_schema::function_tool(*spec).dump(), form.openai);
    EXPECT_EQ(tools::gemini_schema::function_declaration(*spec).dump(), form.gemini);
  }
}

}  // namespace
}  // namespace ostrel::actuator
