#pragma once
// Which file names Windows runs as code: the shell's "open" of such a file starts a program (or a script, a
// shortcut's target with its arguments, an installer) instead of showing a document. Text rules only, the same
// in every build, so the stand-in desktop decides as Windows would.
#include <string>
#include <string_view>

namespace ostrel::platform {

class Shell;

// The extension Windows acts on, with its dot and ASCII lower-cased: the file system drops a name's trailing dots
// and spaces, so "x.bat. " is x.bat. Empty when the name (the last component of a path) has none.
std::string windows_extension(std::string_view name);

// Whether opening the named file runs code: its extension is one of .exe .com .bat .cmd .lnk .url .js .vbs .wsf
// .ps1 .hta .msi .scr .reg .cpl .pif .appref-ms .scf or one of the `;`-separated list `pathext` (as PATHEXT
// holds it). The system may know more (Shell::counts_as_program).
bool runs_as_program(std::string_view name, std::string_view pathext);
// The same with this process's PATHEXT.
bool runs_as_program(std::string_view name);

// Whether opening the named file runs code, by the list above or by the system's own for a type the list lacks
// (Shell::counts_as_program, which reads the registry: call it off the runtime's workers). A name that is not
// text (empty) is taken to run code. The one question every tool that opens or starts something asks.
bool opening_runs_code(Shell& shell, std::string_view name);

// A name with no folder, drive or scheme in it: the system looks it up by name (Shell::find_program).
bool is_bare_name(std::string_view name);

// A program's own image (.exe, .com), as opposed to a script, shortcut, installer or other file that runs code
// through another program.
bool is_program_image(std::string_view name);

}  // namespace ostrel::platform
