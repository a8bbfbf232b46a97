#include "host/process.hpp"

#include <atomic>
#include <cstdio>
#include <io.h>
#include <string>

#include <windows.h>

namespace morvel::host::process {

namespace {

// Counts holds over the whole process, so the handler is installed by the first and removed by the
// last, whichever threads they are on.
std::atomic<int> holds{0};
// Atomic because the console handler sets it on another thread than the one that reads it.
std::atomic<bool> interrupted{false};

// Runs on a thread of its own when the user presses Ctrl-C or Ctrl-Break
// or closes the console: noted, and taken as handled, so that the holder
// cleans up; the process then ends as Ctrl-C would have ended it.
BOOL WINAPI on_interrupt(DWORD) {
  interrupted = true;
  return TRUE;
}

// Interrupts since the latest InterruptsCounted was made. fetch_add gives the value before adding,
// so the first interrupt sees 0 and is handled, while the next sees 1 and is passed on.
std::atomic<int> counted{0};

// The first Ctrl-C is noted and taken as handled; the second is left to
// the default handler, which ends the process.
BOOL WINAPI count_interrupt(DWORD) { return counted.fetch_add(1) == 0 ? TRUE : FALSE; }

// One argument of a Windows command line, quoted as the C runtime's
// parser reads it back: backslashes doubled only before a quote.
std::string quoted(const std::string &a) {
  std::string q = "\"";
  // Length of the run of backslashes not yet written; how they are written depends on the
  // character that follows the run.
  std::size_t backslashes = 0;
  for (char ch : a) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    // A run of n before a quote becomes 2n + 1: the pairs read back as n backslashes and the odd
    // one makes the quote literal. So a\"b, with one backslash, is written with three before the
    // quote.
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
  const DWORD code = GetLastError();
  char text[512] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                 text, sizeof text, nullptr);
  std::string msg(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
    msg.pop_back();
  return "error " + std::to_string(static_cast<unsigned long>(code)) +
         (msg.empty() ? "" : ", " + msg);
}

} // namespace

std::string find_on_path(const std::string &name) {
  char found[MAX_PATH * 4];
  const DWORD n = SearchPathA(nullptr, name.c_str(), ".exe", sizeof found, found, nullptr);
  return n > 0 && n < sizeof found ? std::string(found, n) : std::string();
}

InterruptsHeld::InterruptsHeld() {
  if (holds++ == 0) {
    interrupted = false;
    SetConsoleCtrlHandler(on_interrupt, TRUE);
  }
}

InterruptsHeld::~InterruptsHeld() {
  if (--holds == 0) {
    // The handler is removed before the flag is read, so an interrupt arriving in between gets the
    // default treatment instead of being noted and lost.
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

int run(const std::string &program, const std::string &argument, const std::string &log,
        std::string &error) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = CreateFileA(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (err == INVALID_HANDLE_VALUE) {
    error = "cannot create " + log + ": " + last_error_text();
    return -1;
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = err;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  // The program by its full path, with no shell: the command line is only
  // its argument list.
  std::string command = quoted(program) + " " + quoted(argument);
  const BOOL made = CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                   nullptr, nullptr, &si, &pi);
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

} // namespace morvel::host::process
