#pragma once
// The shell's calls and the extensions they load expect a single-threaded apartment: on a thread of the
// multithreaded one (a pool thread that UI Automation has joined to it for good) they may fail.
#include <windows.h>

#include <functional>

namespace ostrel::platform::win32 {

// Runs `call` in a single-threaded apartment and returns when it is done: on the calling thread when that is in
// one already, else on a thread of its own that lives for the call only, so nothing of the call outlives its
// answer and the caller's apartment stays as it was. S_OK once `call` ran; the failure when no such thread could
// be had, and `call` did not run. An exception of `call` reaches the caller.
HRESULT in_single_threaded_apartment(const std::function<void()>& call);

}  // namespace ostrel::platform::win32
