#pragma once
// A Notepad-like window in front and a calculator behind it, with the elements UI Automation finds at points
// (for resolving clicks) and Notepad's element tree (for the tutorials' search): a menu bar whose File item
// carries an access-key underscore, Save with blanks around its name, Save As with the ellipsis character, a
// collapsed Open whose child is visible, and the text area.
#include <nlohmann/json.hpp>

namespace ostrel::testing {

inline nlohmann::json notepad_scene() {
  return nlohmann::json::parse(R"({
  "windows": [
    {"hwnd": 256, "title": "Untitled - Notepad", "class": "Notepad", "rect": [100, 100, 900, 700], "pid": 4242,
     "tid": 4243, "image": "C:\\Windows\\System32\\notepad.exe"},
    {"hwnd": 512, "title": "Calculator", "class": "ApplicationFrameWindow", "rect": [1000, 100, 1400, 600],
     "pid": 5252, "tid": 5253, "image": "C:\\Windows\\System32\\calc.exe"}
  ],
  "foreground": 256,
  "automation": {
    "elements": [
      {"area": [110, 124, 150, 144], "name": "File", "automation_id": "File", "control_type": 50000},
      {"area": [150, 124, 190, 144], "name": "Edit", "automation_id": "Edit", "control_type": 50000},
      {"area": [800, 124, 900, 144], "name": "", "automation_id": "", "control_type": 50033},
      {"area": [100, 150, 900, 700], "name": "Text editor", "automation_id": "RichEditD2DPT", "control_type": 50004}
    ],
    "windows": [{"hwnd": 256, "elements": [
      {"name": "", "control_type": 50010, "rect": [100, 124, 900, 144], "children": [
        {"name": "_File", "automation_id": "File", "control_type": 50000, "rect": [110, 124, 150, 144]},
        {"name": "  Save  ", "automation_id": "Save", "control_type": 50000, "rect": [150, 124, 190, 144]},
        {"name": "Save As\u2026", "automation_id": "SaveAs", "control_type": 50011, "rect": [190, 124, 250, 144]},
        {"name": "Open", "control_type": 50011, "rect": [0, 0, 0, 0], "children": [
          {"name": "Open", "automation_id": "OpenInner", "control_type": 50011, "rect": [300, 124, 340, 144]}]},
        {"name": "Recent", "control_type": 50011, "rect": [400, 124, 400, 144], "children": [
          {"name": "notes.txt", "automation_id": "Recent1", "control_type": 50007, "rect": [400, 150, 500, 170]}]}
      ]},
      {"name": "Status", "automation_id": "Status", "control_type": 50020, "rect": [100, 680, 900, 700]},
      {"name": "Body", "automation_id": "Body", "control_type": 50033, "rect": [100, 150, 900, 680]}
    ]}]
  }
})");
}

}  // namespace ostrel::testing
