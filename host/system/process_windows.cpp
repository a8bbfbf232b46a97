/*
 * Starts child processes on Windows, exchanges bytes with worker processes and handles Ctrl-C
 * while work is under way. Worker::start makes two pipes and a shared mapping, and passes their
 * handle numbers as text on the command line of a second run of this executable; there
 * attach_worker turns the text back into a WorkerEnd. The parent then reads and writes, closes the
 * worker's input with finish() and collects its Ending with wait(). A watchdog thread follows the
 * step counter in the mapping and the atomics in Impl that Worker::read sets.
 */
#include "host/system/process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <io.h>
#include <string>
#include <thread>

#include <windows.h>

#include "host/system/paths.hpp"
#include "loader/library.hpp"

namespace morvel::host::process {

// Every path and command line reaches the system wide: a path through
// native(), a command line (text) through loader::wide(); what the system
// gives back is UTF-8 again.  The narrow ("A") calls would read them in the
// code page, which cannot hold every letter (Düsseldorf, 東京).
using loader::utf8;
using loader::wide;

namespace {

// Number of InterruptsHeld objects alive: the handler is registered on the change from 0 to 1 and
// removed on the change back, so nested holds register it once.
std::atomic<int> holds{0};
std::atomic<bool> interrupted{false};

// Runs on a thread of its own when the user presses Ctrl-C or Ctrl-Break
// or closes the console: noted, and taken as handled, so that the holder
// cleans up; the process then ends as Ctrl-C would have ended it.
BOOL WINAPI on_interrupt(DWORD) {
  interrupted = true;
  return TRUE;
}

std::atomic<int> counted{0};

// The first Ctrl-C is noted and taken as handled; the second is left to
// the default handler, which ends the process.
BOOL WINAPI count_interrupt(DWORD) { return counted.fetch_add(1) == 0 ? TRUE : FALSE; }

// One argument of a Windows command line, quoted as the C runtime's
// parser reads it back: backslashes doubled only before a quote.
std::string quoted(const std::string &a) {
  std::string q = "\"";
  // Length of the backslash run not yet written; how it is written depends on the character that
  // follows it.
  std::size_t backslashes = 0;
  for (char ch : a) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    // A run before a quote is doubled, and one more backslash escapes the quote itself: one
    // backslash and a quote come out as three backslashes and a quote.
    if (ch == '"')
      q.append(2 * backslashes + 1, '\\');
    else
      q.append(backslashes, '\\');
    backslashes = 0;
    q.push_back(ch);
  }
  q.append(2 * backslashes, '\\');
  q.push_back('"');
  return q;
}

std::string last_error_text() {
  // Read before anything else here, since a later system call may replace it.
  const DWORD code = GetLastError();
  wchar_t text[512] = L"";
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, text, sizeof text / sizeof text[0], nullptr);
  std::string msg = utf8(text, static_cast<int>(n));
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
    msg.pop_back();
  return "error " + std::to_string(static_cast<unsigned long>(code)) +
         (msg.empty() ? "" : ", " + msg);
}

} // namespace

std::string find_on_path(const std::string &name) {
  wchar_t found[32768];
  const DWORD n = SearchPathW(nullptr, native(name).c_str(), L".exe",
                              sizeof found / sizeof found[0], found, nullptr);
  // On success n is the length without the terminator; when the buffer is too small it is the size
  // needed, so an n beyond the buffer means that nothing usable was written.
  return n > 0 && n < sizeof found / sizeof found[0] ? utf8(found, static_cast<int>(n))
                                                     : std::string();
}

InterruptsHeld::InterruptsHeld() {
  if (holds++ == 0) {
    interrupted = false;
    SetConsoleCtrlHandler(on_interrupt, TRUE);
  }
}

InterruptsHeld::~InterruptsHeld() {
  if (--holds == 0) {
    // Removed before the flag is looked at: a Ctrl-C from here on goes to the remaining handlers,
    // and one noted earlier ends the process just below.
    SetConsoleCtrlHandler(on_interrupt, FALSE);
    if (interrupted)
      ExitProcess(STATUS_CONTROL_C_EXIT);
  }
}

InterruptsCounted::InterruptsCounted() {
  counted = 0;
  SetConsoleCtrlHandler(count_interrupt, TRUE);
}

InterruptsCounted::~InterruptsCounted() { SetConsoleCtrlHandler(count_interrupt, FALSE); }

bool InterruptsCounted::interrupted() { return counted.load() > 0; }

// Waits for the program without a time limit and returns its exit code. If it cannot be started,
// the result is -1 with error filled in. Codes from 0x80000000 up turn negative in the cast:
// 0xC0000005 comes back as -1073741819.
int run(const std::string &program, const std::string &argument, const std::string &log,
        std::string &error) {
  // TRUE makes the log's handle inheritable; the child could not write through it otherwise.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = CreateFileW(native(log).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (err == INVALID_HANDLE_VALUE) {
    error = "cannot create " + log + ": " + last_error_text();
    return -1;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // Both streams use one handle and so one file position: their output lands in the log in the
  // order written, neither overwriting the other.
  si.hStdOutput = err;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // The program by its full path, with no shell: the command line is only
  // its argument list.
  std::wstring command = wide(quoted(program) + " " + quoted(argument));
  // CreateProcessW may write into the command line it is given, so it gets the string's own
  // mutable buffer.
  const BOOL made = CreateProcessW(native(program).c_str(), command.data(), nullptr, nullptr,
                                   TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(err);
  if (!made) {
    error = last_error_text();
    return -1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

void ignore_write_signals() {} // such writes fail as errors on Windows

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

// --- workers

namespace {

WorkerShared *worker_shared = nullptr; // in a worker: for its fault filter

// A fault that ends a worker ends it at once with the exception's code
// (no debugger, no dialog), leaving the address it touched.
LONG WINAPI end_on_fault(EXCEPTION_POINTERS *e) {
  const EXCEPTION_RECORD *r = e->ExceptionRecord;
  // For an access violation, element 1 of ExceptionInformation is the address touched. The store
  // goes to shared memory, so the parent can still read it after this process is gone.
  if (worker_shared && r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
      r->NumberParameters >= 2)
    worker_shared->fault_address.store(static_cast<std::uint64_t>(r->ExceptionInformation[1]));
  // The exception's code becomes the exit code, from which Worker::wait recognises an exception.
  TerminateProcess(GetCurrentProcess(), r->ExceptionCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

// The steady clock keeps a change of the system's time from looking like a hang, or from hiding
// one.
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// All n bytes through a pipe by call (ReadFile or WriteFile), a MiB at
// the most a call, however few each moves; false at its end or error.
template <class Byte, class Call> bool transfer_all(Byte *p, std::size_t n, Call call) {
  while (n > 0) {
    DWORD k = 0;
    // The cap also keeps the count within a DWORD where size_t is wider. 2.5 MiB takes at least
    // three calls: 1, 1 and 0.5 MiB.
    const DWORD want = n > (1u << 20) ? (1u << 20) : static_cast<DWORD>(n);
    if (!call(p, want, &k) || k == 0)
      return false;
    p += k, n -= k;
  }
  return true;
}

bool read_all(HANDLE h, void *to, std::size_t n) {
  return transfer_all(static_cast<char *>(to), n, [h](char *p, DWORD want, DWORD *k) {
    return ReadFile(h, p, want, k, nullptr);
  });
}

bool write_all(HANDLE h, const void *from, std::size_t n) {
  return transfer_all(static_cast<const char *>(from), n, [h](const char *p, DWORD want, DWORD *k) {
    return WriteFile(h, p, want, k, nullptr);
  });
}

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

// Blocks without a limit, as the watchdog runs only in the parent; it returns false once the
// parent has closed its end and the pipe is empty.
bool WorkerEnd::read(void *to, std::size_t n) { return read_all(handle_of(in), to, n); }

bool WorkerEnd::write(const void *from, std::size_t n) {
  return write_all(handle_of(out), from, n);
}

std::string Ending::text() const {
  char hex[32];
  switch (kind) {
  case exited: return "exit status " + std::to_string(code);
  case signalled: return "signal " + std::to_string(code);
  case exception:
    std::snprintf(hex, sizeof hex, "0x%08llx", static_cast<unsigned long long>(code));
    return std::string("exception ") + hex;
  case unknown: break;
  }
  return "an unknown ending";
}

// Reads block; a watchdog thread ends a worker that, while we wait for its
// reply, neither sends a byte nor takes a step for the limit.
struct Worker::Impl {
  PROCESS_INFORMATION pi{};
  // The parent's write end, its read end and the handle of the shared mapping.
  HANDLE to = nullptr, from = nullptr, mapping = nullptr;
  bool reaped = false;
  Ending ending;
  std::thread watchdog;
  // Shared with the watchdog: the parent sets stop and waiting, the watchdog sets hung.
  std::atomic<bool> stop{false}, waiting{false}, hung{false};
  // Both in seconds: the time by seconds_now() of the latest byte or the start of the read, and
  // the silence allowed.
  std::atomic<double> last{0}, limit{0};
};

Worker::Worker() : impl_(std::make_unique<Impl>()) {}

Worker::~Worker() {
  // Both pipes closed first: a worker blocked on either sees its end.
  finish();
  if (impl_->from)
    CloseHandle(impl_->from);
  if (impl_->pi.hProcess && !impl_->reaped)
    wait();
  // The watchdog reads the shared steps and may terminate the process through its handle, so it
  // must be joined before the handle is closed and the view unmapped.
  impl_->stop = true;
  if (impl_->watchdog.joinable())
    impl_->watchdog.join();
  if (impl_->pi.hProcess)
    CloseHandle(impl_->pi.hProcess);
  if (shared_)
    UnmapViewOfFile(shared_);
  if (impl_->mapping)
    CloseHandle(impl_->mapping);
}

// The function parameter is unused here: the worker is this executable started anew, and the
// arguments made by args must carry the pipes text to attach_worker. What is already stored in the
// members when a step fails is left for the destructor to release.
bool Worker::start(const std::function<int(WorkerEnd &)> &,
                   const std::function<std::vector<std::string>(const std::string &)> &args,
                   std::string &error) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  impl_->mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                      sizeof(WorkerShared), nullptr);
  if (!impl_->mapping) {
    error = "cannot map memory for a worker: " + last_error_text();
    return false;
  }
  void *mem = MapViewOfFile(impl_->mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(WorkerShared));
  if (!mem) {
    error = "cannot map memory for a worker: " + last_error_text();
    return false;
  }
  // Constructed here, before the child exists; attach_worker only casts its view and must not
  // construct it again.
  shared_ = new (mem) WorkerShared;
  // Named from the worker's side: it reads from in_r and writes to out_w, while the parent keeps
  // in_w and out_r.
  HANDLE in_r, in_w, out_r, out_w;
  if (!CreatePipe(&in_r, &in_w, &inherit, 1 << 20)) {
    error = "cannot make a pipe: " + last_error_text();
    return false;
  }
  if (!CreatePipe(&out_r, &out_w, &inherit, 1 << 20)) {
    error = "cannot make a pipe: " + last_error_text();
    CloseHandle(in_r), CloseHandle(in_w);
    return false;
  }
  // The parent's own ends must not be inherited: with a copy of in_w in the worker, finish() would
  // never bring it the end of its input.
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  // An inherited handle has the same value in the child, so the numbers suffice. The order, input,
  // output, mapping, must match attach_worker.
  const std::string pipes = std::to_string(reinterpret_cast<std::uintptr_t>(in_r)) + "," +
                            std::to_string(reinterpret_cast<std::uintptr_t>(out_w)) + "," +
                            std::to_string(reinterpret_cast<std::uintptr_t>(impl_->mapping));
  wchar_t self[32768];
  const DWORD len = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
  std::string command = quoted(utf8(self, static_cast<int>(len)));
  for (const std::string &a : args(pipes)) {
    command.push_back(' ');
    command.append(quoted(a));
  }
  std::wstring wide_command = wide(command);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::fflush(nullptr);
  const BOOL made = CreateProcessW(self, wide_command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &si, &impl_->pi);
  // The worker's ends are closed here whether or not it started. If the parent kept out_w open, a
  // read from out_r would not end when the worker dies.
  CloseHandle(in_r), CloseHandle(out_w);
  if (!made) {
    error = "cannot start a worker process: " + last_error_text();
    CloseHandle(in_w), CloseHandle(out_r);
    return false;
  }
  CloseHandle(impl_->pi.hThread);
  impl_->pi.hThread = nullptr;
  impl_->to = in_w, impl_->from = out_r;
  Impl *w = impl_.get();
  const WorkerShared *sh = shared_;
  impl_->watchdog = std::thread([w, sh] {
    std::uint64_t seen = sh->steps.load();
    double changed = seconds_now();
    while (!w->stop) {
      Sleep(20);
      const double now = seconds_now();
      const std::uint64_t steps = sh->steps.load();
      if (steps != seen)
        seen = steps, changed = now;
      // Time counts from the later of the last step seen and the last byte, and only during a
      // read, so an idle worker is left alone. With a limit of 5, a byte at 100 and a step at 103,
      // the worker is ended after 108.
      if (w->waiting && now - std::max(changed, w->last.load()) > w->limit) {
        // Set before the worker is ended, so that the read which then fails finds it and reports
        // hung instead of ended.
        w->hung = true;
        TerminateProcess(w->pi.hProcess, 1);
        return;
      }
    }
  });
  return true;
}

Worker::Got Worker::read(void *to, std::size_t n, double limit) {
  auto *p = static_cast<char *>(to);
  // The limit and the start time are set before waiting; otherwise the watchdog could measure this
  // read against the previous one's values.
  impl_->limit = limit;
  impl_->last = seconds_now();
  impl_->waiting = true;
  while (n > 0) {
    DWORD k = 0;
    const DWORD want = n > (1u << 20) ? (1u << 20) : static_cast<DWORD>(n);
    if (!ReadFile(impl_->from, p, want, &k, nullptr) || k == 0) {
      impl_->waiting = false;
      return impl_->hung ? Got::hung : Got::ended;
    }
    p += k, n -= k;
    // Each piece received restarts the limit, which thus bounds the silence and not the whole
    // reply.
    impl_->last = seconds_now();
  }
  impl_->waiting = false;
  return Got::all;
}

bool Worker::write(const void *from, std::size_t n) {
  return impl_->to && write_all(impl_->to, from, n);
}

// Closing the pipe is how the worker learns that no more input comes. The null makes a second call
// harmless and later writes return false.
void Worker::finish() {
  if (impl_->to)
    CloseHandle(impl_->to);
  impl_->to = nullptr;
}

Ending Worker::wait() {
  if (impl_->reaped || !impl_->pi.hProcess)
    return impl_->ending;
  // The worker gets two seconds to leave by itself; after that it is ended with code 1, which
  // reads as an ordinary exit status.
  if (WaitForSingleObject(impl_->pi.hProcess, 2000) != WAIT_OBJECT_0) {
    TerminateProcess(impl_->pi.hProcess, 1);
    WaitForSingleObject(impl_->pi.hProcess, INFINITE);
  }
  impl_->reaped = true;
  DWORD code = 0;
  // Codes from 0xC0000000 up are the system's error statuses: 0xC0000005 counts as an exception, 3
  // as an exit.
  if (GetExitCodeProcess(impl_->pi.hProcess, &code))
    impl_->ending = {code >= 0xC0000000u ? Ending::exception : Ending::exited, code};
  return impl_->ending;
}

GuardedMemory::~GuardedMemory() {
  if (base_)
    VirtualFree(base_, 0, MEM_RELEASE);
}

// Keeps the present block if it is large enough. A new one does not take over the old contents,
// and on failure the old block stays as it was.
bool GuardedMemory::reserve(std::size_t bytes) {
  if (base_ && static_cast<std::size_t>(end_ - begin_) >= bytes)
    return true;
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const std::size_t page = si.dwPageSize;
  // Rounded up to whole pages: with 4096-byte pages, 5000 bytes give a room of 8192, and each
  // guard is 65536.
  const std::size_t room = (bytes + page - 1) / page * page;
  const std::size_t guard = (65536 + page - 1) / page * page;
  // Everything starts without access and only the middle is opened below, so touching either guard
  // faults.
  void *m = VirtualAlloc(nullptr, room + 2 * guard, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  if (!m)
    return false;
  DWORD old;
  if (!VirtualProtect(static_cast<char *>(m) + guard, room, PAGE_READWRITE, &old)) {
    VirtualFree(m, 0, MEM_RELEASE);
    return false;
  }
  if (base_)
    VirtualFree(base_, 0, MEM_RELEASE);
  base_ = static_cast<char *>(m), mapped_ = room + 2 * guard;
  begin_ = base_ + guard, end_ = begin_ + room;
  return true;
}

std::string module_file(const void *address) {
  HMODULE module = nullptr;
  // The flags make the call take an address inside the module in place of a name, and leave the
  // reference count alone, so nothing has to be freed.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return {};
  wchar_t file[32768];
  const DWORD n = GetModuleFileNameW(module, file, sizeof file / sizeof file[0]);
  return n > 0 && n < sizeof file / sizeof file[0] ? utf8(file, static_cast<int>(n))
                                                   : std::string();
}

bool attach_worker(const std::string &pipes, WorkerEnd &end, std::string &error) {
  unsigned long long h[3];
  if (std::sscanf(pipes.c_str(), "%llu,%llu,%llu", &h[0], &h[1], &h[2]) != 3) {
    error = "'" + pipes + "' names no worker's pipes";
    return false;
  }
  void *mem = MapViewOfFile(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h[2])),
                            FILE_MAP_ALL_ACCESS, 0, 0, sizeof(WorkerShared));
  if (!mem) {
    error = "cannot map the worker's memory: " + last_error_text();
    return false;
  }
  end.shared = static_cast<WorkerShared *>(mem);
  end.in = static_cast<std::intptr_t>(h[0]);
  end.out = static_cast<std::intptr_t>(h[1]);
  // Set before the filter is installed, so that a fault caught by it has a place to leave its
  // address.
  worker_shared = end.shared;
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_on_fault);
  return true;
}

} // namespace morvel::host::process
