// Child processes on the Windows API: the command line quoted so that each argument arrives as given, outputs
// read through overlapped pipes (no reader thread left blocked), and every child in a job object that ends it
// with the daemon, or at once with everything it started when the run kills on stop.
#include "platform/child_process.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/program_files.hpp"
#include "platform/win32/file_support.hpp"

namespace ostrel::platform::child {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using win32::narrow;
using win32::Utf;
using win32::wide;

std::string child_sys_text(DWORD err) { return win32::error_text(err) + " (os error " + std::to_string(err) + ")"; }

std::uint64_t child_ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Set once the process has begun to end; every run waits on it beside its own canceller. Never closed: runs on
// pool threads may still wait on it while the process ends.
HANDLE exit_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

bool signalled(HANDLE h) { return h && ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// The jobs of children left running (or still holding grandchildren): kept open until the process ends, when
// the system closes them and so ends their processes too.
void keep_until_exit(HANDLE job) {
  static std::mutex* mu = new std::mutex;
  static auto* kept = new std::vector<HANDLE>;
  std::lock_guard lock(*mu);
  kept->push_back(job);
}

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset(HANDLE v = nullptr) {
    if (h) ::CloseHandle(h);
    h = v;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// "\\.\pipe\ostrel-child-" and 32 random hexadecimal digits.
std::optional<std::wstring> pipe_name() {
  unsigned char bytes[16];
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    ::SetLastError(ERROR_GEN_FAILURE);
    return std::nullopt;
  }
  std::wstring name = L"\\\\.\\pipe\\ostrel-child-";
  for (unsigned char b : bytes) {
    name += L"0123456789abcdef"[b >> 4];
    name += L"0123456789abcdef"[b & 15];
  }
  return name;
}

// One output of the child: our end read overlapped, the child's end inheritable and written synchronously.
struct Output {
  OwnedHandle ours;
  OwnedHandle theirs;
  OwnedHandle event;
  OVERLAPPED at{};
  char buf[65536];
  bool open = true;
  bool pending = false;
  std::string* sink = nullptr;

  DWORD create(std::string* into) {
    sink = into;
    // A name nobody can guess, open to this user alone: no other program reads the child's output or takes the
    // name first.
    auto name = pipe_name();
    if (!name) return ::GetLastError();
    win32::OwnerOnly owner_only(false);
    if (!owner_only.attributes()) return ERROR_ACCESS_DENIED;
    ours.reset(::CreateNamedPipeW(name->c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                  sizeof buf, 0, owner_only.attributes()));
    if (!ours.h || ours.h == INVALID_HANDLE_VALUE) {
      ours.h = nullptr;
      return ::GetLastError();
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    theirs.reset(::CreateFileW(name->c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!theirs.h || theirs.h == INVALID_HANDLE_VALUE) {
      theirs.h = nullptr;
      return ::GetLastError();
    }
    event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.h) return ::GetLastError();
    return ERROR_SUCCESS;
  }

  // Asks for the next bytes; the event says when they (or the end) came.
  DWORD start_read() {
    at = OVERLAPPED{};
    at.hEvent = event.h;
    ::ResetEvent(event.h);
    if (::ReadFile(ours.h, buf, sizeof buf, nullptr, &at) || ::GetLastError() == ERROR_IO_PENDING) {
      pending = true;
      return ERROR_SUCCESS;
    }
    const DWORD e = ::GetLastError();
    open = false;
    return e == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : e;
  }

  // The read the event announced: its bytes kept and the next one asked for, or the output's end.
  DWORD finish_read() {
    pending = false;
    DWORD got = 0;
    if (!::GetOverlappedResult(ours.h, &at, &got, FALSE)) {
      const DWORD e = ::GetLastError();
      open = false;
      return e == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : e;
    }
    sink->append(buf, got);
    return start_read();
  }

  // A read still asked for is called off and waited out, so no transfer outlives the run.
  void stop() {
    if (pending) {
      ::CancelIoEx(ours.h, &at);
      DWORD got = 0;
      ::GetOverlappedResult(ours.h, &at, &got, TRUE);
      pending = false;
    }
    open = false;
  }
};

// One argument as the standard command-line parsing (CommandLineToArgvW, the C runtime) reads it back: quoted
// when it holds white space or quotes or is empty, with the backslashes before a quote doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool batch_file(const fs::path& program) {
  // Read as the system reads the name: "x.bat." and "x.bat " start x.bat.
  const auto ext = windows_extension(*narrow(program.native(), Utf::Names));
  return ext == ".bat" || ext == ".cmd";
}

std::expected<std::wstring, std::string> command_line_for(const Request& request) {
  const std::wstring program = request.program.native();
  // The program's own name is read up to the next quote without escapes, so it may hold no quote itself.
  if (program.empty() || program.find(L'"') != std::wstring::npos) return std::unexpected("invalid program path");
  // The command interpreter would read the arguments by its own rules, where text could become commands.
  if (batch_file(request.program)) return std::unexpected("batch files are not run as child processes");
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : request.args) {
    if (arg.find('\0') != std::string::npos) return std::unexpected("an argument contains NUL");
    // An argument may be a name the program read from the system: one with a lone surrogate reaches the child
    // unchanged, and text that is neither is refused rather than changed.
    const auto units = wide(arg, Utf::Names);
    if (!units) return std::unexpected("an argument is not valid UTF-8");
    line += L' ';
    append_quoted(line, *units);
  }
  return line;
}

}  // namespace

void abandon_all_runs() {
  if (exit_event()) ::SetEvent(exit_event());
}

bool runs_abandoned() { return signalled(exit_event()); }

void reset_abandoned_runs_for_tests() {
  if (exit_event()) ::ResetEvent(exit_event());
}

Canceller::Canceller() : handle_(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}
Canceller::~Canceller() {
  if (handle_ != 0 && handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}
void Canceller::cancel() {
  if (handle_ != 0 && handle_ != -1) ::SetEvent(reinterpret_cast<HANDLE>(handle_));
}

std::expected<Exited, RunError> run(const Request& request, const Canceller* cancel) {
  const auto start = Clock::now();
  if (runs_abandoned()) return std::unexpected(RunError{RunError::Kind::Cancelled, {}, 0});
  auto start_failed = [&](std::string text) {
    return std::unexpected(RunError{RunError::Kind::Start, std::move(text), child_ms_since(start)});
  };
  auto line = command_line_for(request);
  if (!line) return start_failed(line.error());

  Exited done;
  Output out, err;
  if (DWORD e = out.create(&done.out)) return start_failed(child_sys_text(e));
  if (DWORD e = err.create(&done.err)) return start_failed(child_sys_text(e));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_in.h) return start_failed(child_sys_text(::GetLastError()));

  // Only these three handles pass to the child: a run starting at the same time on another thread must not
  // hand our pipe ends to its child, which would keep them open past our child's end.
  HANDLE inherited[3] = {null_in.h, out.theirs.h, err.theirs.h};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return start_failed(child_sys_text(::GetLastError()));
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr))
    return start_failed(child_sys_text(::GetLastError()));

  // Every process the child starts joins its job; closing the job's last handle ends them all.
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.h) return start_failed(child_sys_text(::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return start_failed(child_sys_text(::GetLastError()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.h;
  startup.StartupInfo.hStdOutput = out.theirs.h;
  startup.StartupInfo.hStdError = err.theirs.h;
  startup.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts can escape the job.
  if (!::CreateProcessW(request.program.c_str(), line->data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &pi))
    return start_failed(child_sys_text(::GetLastError()));
  OwnedHandle process(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.h, process.h)) {
    const DWORD e = ::GetLastError();
    ::TerminateProcess(process.h, 1);
    return start_failed(child_sys_text(e));
  }
  ::ResumeThread(thread.h);
  thread.reset();
  // Only the child holds its ends now, so the outputs end when the child (and what it started) let go of them.
  out.theirs.reset();
  err.theirs.reset();
  null_in.reset();

  std::optional<RunError::Kind> stopped;
  std::optional<std::pair<RunError::Kind, std::string>> failed;
  for (Output* o : {&out, &err})
    if (DWORD e = o->start_read()) failed = {RunError::Kind::Wait, child_sys_text(e)};
  bool exited = false;
  // Once the child has ended, what it wrote is in the pipes already: they are read for a short while more, and
  // what it started is not waited for.
  std::optional<Clock::time_point> drain_until;
  while (!failed && (out.open || err.open || !exited)) {
    const auto now = Clock::now();
    if (drain_until && now >= *drain_until) break;
    const auto elapsed = std::chrono::milliseconds(child_ms_since(start));
    if (!drain_until && elapsed >= request.limit) {
      stopped = RunError::Kind::TimedOut;
      break;
    }
    HANDLE waits[5];
    Output* owner[5] = {};
    DWORD n = 0;
    for (Output* o : {&out, &err}) {
      if (o->pending) {
        owner[n] = o;
        waits[n++] = o->event.h;
      }
    }
    const DWORD process_at = n;
    if (!exited) waits[n++] = process.h;
    const DWORD stop_from = n;
    if (cancel && cancel->handle() != 0 && cancel->handle() != -1) waits[n++] = reinterpret_cast<HANDLE>(cancel->handle());
    if (exit_event()) waits[n++] = exit_event();
    const auto left =
        drain_until ? std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now).count() + 1
                    : std::chrono::duration_cast<std::chrono::milliseconds>(request.limit - elapsed).count();
    const DWORD rc = ::WaitForMultipleObjects(n, waits, FALSE, static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFE)));
    if (rc == WAIT_TIMEOUT) continue;
    if (rc == WAIT_FAILED) {
      failed = {RunError::Kind::Wait, child_sys_text(::GetLastError())};
      break;
    }
    const DWORD index = rc - WAIT_OBJECT_0;
    if (index >= stop_from) {
      stopped = RunError::Kind::Cancelled;
      break;
    }
    if (!exited && index == process_at) {
      exited = true;
      drain_until = Clock::now() + kDrainAfterExit;
      continue;
    }
    if (owner[index])
      if (DWORD e = owner[index]->finish_read()) failed = {RunError::Kind::Wait, child_sys_text(e)};
  }
  if (stopped || failed) {
    if (request.kill_on_stop || failed) {
      // The whole tree ends, not only the child.
      ::TerminateJobObject(job.h, 1);
      ::WaitForSingleObject(process.h, INFINITE);
    } else {
      keep_until_exit(job.release());
    }
    out.stop();
    err.stop();
    if (failed) return std::unexpected(RunError{failed->first, failed->second, child_ms_since(start)});
    return std::unexpected(RunError{*stopped, {}, child_ms_since(start)});
  }
  // A read still asked for when the drain ended: what a program the child started keeps open.
  out.stop();
  err.stop();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.h, &code))
    return std::unexpected(RunError{RunError::Kind::Wait, child_sys_text(::GetLastError()), child_ms_since(start)});
  // Codes above 2^31 (the system's status codes of a crash) read negative.
  done.code = static_cast<std::int32_t>(code);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (::QueryInformationJobObject(job.h, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, nullptr) &&
      accounting.ActiveProcesses > 0) {
    // What the child left running ends with it when the run kills on stop; otherwise it keeps going until the
    // daemon ends, as it would have without the job.
    if (request.kill_on_stop) ::TerminateJobObject(job.h, 1);
    else keep_until_exit(job.release());
  }
  return done;
}

const std::string& startup_search_path() {
  static const std::string path = [] {
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return std::string();
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(L"PATH", value.data(), n);
    value.resize(got);
    return *narrow(value, Utf::Names);
  }();
  return path;
}

namespace {

bool regular_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
  const auto wanted = wide(name, Utf::Names);
  const auto folders = wide(search_path, Utf::Names);
  if (!wanted || !folders) return std::nullopt;
  // The lookup the shell's side makes as well: never in the working folder, whatever PATH holds.
  auto found = win32::find_in_folders(*wanted, win32::list_entries(*folders));
  if (!found) return std::nullopt;
  return fs::path(std::move(*found));
}

std::optional<fs::path> npm_cli_for(const fs::path& node, std::string_view) {
  const fs::path cli = node.parent_path() / "node_modules" / "npm" / "bin" / "npm-cli.js";
  if (!regular_file(cli.native())) return std::nullopt;
  return cli;
}

}  // namespace ostrel::platform::child

namespace ostrel::platform::child {

// Windows pipes of a child cannot be waited on by an event loop; run() on the blocking pool is the way here.
std::optional<std::expected<Started, RunError>> start(const Request&) { return std::nullopt; }
std::expected<std::int32_t, RunError> collect(std::int64_t) {
  return std::unexpected(RunError{RunError::Kind::Wait, "no started child", 0});
}
std::expected<std::int32_t, RunError> collect_leaving(std::int64_t, bool, int, int) {
  return std::unexpected(RunError{RunError::Kind::Wait, "no started child", 0});
}
void give_up(std::int64_t, bool) {}

}  // namespace ostrel::platform::child
