#pragma once
// The helper's commands live one family per file (win_helper_<family>.cpp); wmain in win_helper.cpp dispatches.
#include <string>

std::string utf8(const std::wstring& w);
// Writes to standard output at once (the test reads it while the helper runs).
void print(const std::string& s);
// win_helper right-alt down|up (win_helper_keys.cpp).
int right_alt(const std::wstring& how);
// win_helper right-alt press <folder> (win_helper_keys.cpp).
int right_alt_on_files(const std::wstring& folder);

// win_helper_clipboard.cpp: "clipboard set|get", and "capture-find", "capture-rect".
int clipboard_command(int argc, wchar_t** argv);
int capture_command(int argc, wchar_t** argv);
// win_helper notepad ... (win_helper_notepad.cpp).
int notepad_command(int argc, wchar_t** argv);
// win_helper overlay ... (win_helper_overlay.cpp).
int overlay_command(int argc, wchar_t** argv);

// win_helper window ... (win_helper_windows.cpp).
int window_command(int argc, wchar_t** argv);
