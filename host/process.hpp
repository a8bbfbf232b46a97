// Running a program, and the user's interrupt: the one place of the host
// that deals with processes and signals.  POSIX spawning and signal masks
// on Linux (process_posix.cpp), CreateProcess and a console control
// handler on Windows (process_windows.cpp).
#pragma once

#include <string>

namespace morvel::host::process {

// The file the system would run for this program name, found along PATH
// ("gnuplot" is gnuplot.exe on Windows); empty if there is none.
std::string find_on_path(const std::string &name);

// While one lives, the user's interrupt (Ctrl-C; on Linux also SIGTERM,
// SIGHUP and SIGQUIT) is held back: it takes effect when the hold ends, so
// that what the holder cleans up is cleaned up first.  A program run
// meanwhile gets the interrupt at once.
class InterruptsHeld {
public:
  InterruptsHeld();
  ~InterruptsHeld();
  InterruptsHeld(const InterruptsHeld &) = delete;
  InterruptsHeld &operator=(const InterruptsHeld &) = delete;
};

// While one lives, the user's first interrupt (as above) is only counted,
// for a long job to stop taking new work and end cleanly; a second ends
// the program as an interrupt does.
class InterruptsCounted {
public:
  InterruptsCounted();
  ~InterruptsCounted();
  InterruptsCounted(const InterruptsCounted &) = delete;
  InterruptsCounted &operator=(const InterruptsCounted &) = delete;
  // Whether the first interrupt came; safe from any thread.
  static bool interrupted();
};

// Runs program (a path from find_on_path) with one argument, without a
// shell, its standard error into the file log; returns its exit status
// (128 + the signal for one a signal ended), or -1 with error saying why it
// could not be started.
int run(const std::string &program, const std::string &argument, const std::string &log,
        std::string &error);

// A reader that goes away (a pager closed, `| head`), or a file-size
// limit reached, must not end a run before its other files are written:
// the write fails instead, and is reported.
void ignore_write_signals();

bool stderr_is_terminal();

} // namespace morvel::host::process
