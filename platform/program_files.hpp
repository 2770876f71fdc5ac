#pragma once
// Which file names Windows runs as code: the shell's "open" of such a file starts a program (or a script, a
// shortcut's target with its arguments, an installer) instead of showing a document. Text rules only, the same
// in every build, so the stand-in desktop decides as Windows would.
#include <string>
#include <string_view>

namespace ostrel::platform {

// The extension Windows acts on, with its dot and ASCII lower-cased: the file system drops a name's trailing dots
// and spaces, so "x.bat. " is x.bat. Empty when the name (the last component of a path) has none.
std::string windows_extension(std::string_view name);

// Whether opening the named file runs code: its extension is one of .exe .com .bat .cmd .lnk .url .js .vbs .wsf
// .ps1 .hta .msi .scr .reg .cpl .pif .appref-ms .scf or one of the `;`-separated list `pathext` (as PATHEXT
// holds it). The system may know more (Shell::counts_as_program).
bool runs_as_program(std::string_view name, std::string_view pathext);
// The same with this process's PATHEXT.
bool runs_as_program(std::string_view name);

}  // namespace ostrel::platform
