// Running a program, and the user's interrupt: the one place of the host
// that deals with processes and signals.  POSIX spawning and signal masks
// on Linux (process_posix.cpp), CreateProcess and a console control
// handler on Windows (process_windows.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/say.hpp"
#include "loader/solve_guard.hpp"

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

// What a run says when it has seen the first interrupt (in a log as on a
// terminal): a second one is the user's choice, not a signal that merged.
inline constexpr const char *stopping_text =
    "interrupted: no further case starts, the cases under way finish (Ctrl-C again ends at once)";

// While one lives, the first interrupt (counted as above) sets stop, for a
// job that polls it between its cases, and says stopping_text once.  A
// watcher thread looks every 20 ms: the signal handler itself does nothing
// but count.
class StopOnInterrupt {
public:
  explicit StopOnInterrupt(std::atomic<bool> &stop)
      : watcher_([this, &stop] {
          while (!done_.load()) {
            if (InterruptsCounted::interrupted() && !seen_.exchange(true)) {
              stop = true;
              say(stopping_text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~StopOnInterrupt() {
    done_ = true;
    watcher_.join();
  }
  StopOnInterrupt(const StopOnInterrupt &) = delete;
  StopOnInterrupt &operator=(const StopOnInterrupt &) = delete;
  bool interrupted() const { return InterruptsCounted::interrupted(); }

private:
  InterruptsCounted counted_;
  std::atomic<bool> done_{false}, seen_{false};
  std::thread watcher_; // last: it starts once the rest is made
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

// While one lives, a solve through the library at path is under way:
// the front ends' one guard (loader/solve_guard.hpp) in the host's words.
// A library that ends the process meanwhile, by exit() or quick_exit()
// from one of its calls on any thread, leaves it with exit 1 and a message
// naming the library, never with the status the library chose.  Made on
// the thread that starts the solves, around all of them; doing is what the
// message says the library was doing ("while loading" for its loading);
// undo, if given, takes away what the run made for its outputs before the
// process ends.  A nested one stands until it ends.
class SolveUnderWay : public loader::SolveUnderWay {
public:
  explicit SolveUnderWay(std::string library, std::string doing = "during a solve",
                         std::function<void()> undo = {})
      : loader::SolveUnderWay(end_run, std::move(library), std::move(doing), std::move(undo)) {}

private:
  // What was printed goes out, then the message, then exit 1 at once.
  [[noreturn]] static void end_run(const std::string &library, const std::string &doing) {
    std::fflush(stdout);
    say(loader::ended_the_process(library, doing));
    std::fflush(stderr);
    std::_Exit(code(Exit::failed));
  }
};

// What a worker and its parent share while the worker runs and after it
// ended: the worker bumps steps before each unit of work (one call of a
// library) and holds busy at 1 during it; a fault that ends the worker
// leaves the address it touched.  The rest is the worker's to fill.
struct WorkerShared {
  std::atomic<std::uint64_t> steps{0};
  std::atomic<std::uint32_t> busy{0};
  std::atomic<std::uint64_t> fault_address{0}; // 0: none recorded
  std::atomic<std::uint64_t> user[12]{};
};

// The worker's side of its pipes: requests in, replies out.
class WorkerEnd {
public:
  bool read(void *to, std::size_t n);        // false at the parent's end
  bool write(const void *from, std::size_t n); // false when the parent is gone
  WorkerShared *shared = nullptr;
  std::intptr_t in = -1, out = -1; // descriptors, or handles on Windows
};

// How a worker process ended.
struct Ending {
  enum Kind { exited, signalled, exception, unknown } kind = unknown;
  std::uint64_t code = 0; // exit status, signal, or exception code
  std::string text() const; // "exit status 0", "signal 11 (SIGSEGV)", "exception 0xc0000005"
};

// A worker process that runs part of this program on requests from its
// parent, so that whatever happens there (a library that ends the process,
// crashes or hangs) cannot end the parent.  On Linux a fork of this
// process that runs body; on Windows this program run again with the
// arguments args(pipes), which must bring it to attach_worker(pipes) and
// then to the same body.
class Worker {
public:
  Worker();
  ~Worker(); // ends a worker still running
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  bool start(const std::function<int(WorkerEnd &)> &body,
             const std::function<std::vector<std::string>(const std::string &pipes)> &args,
             std::string &error);

  enum class Got { all, ended, hung };
  // Reads exactly n bytes of reply.  hung: neither a byte nor a step came
  // for limit seconds, and the worker was ended; ended: it ended first.
  Got read(void *to, std::size_t n, double limit);
  bool write(const void *from, std::size_t n); // false when the worker is gone
  const WorkerShared &shared() const { return *shared_; }
  // Waits for the worker to end (ending it after a moment if it does not)
  // and says how it ended.
  Ending wait();
  // No more requests: the worker ends by itself.
  void finish();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  WorkerShared *shared_ = nullptr;
};

// Memory with 64 KiB of inaccessible pages on either side, for what a
// library is handed: an access up to 8192 doubles past either end faults
// at once, in this mapping, instead of landing in the program's own data
// or in a neighbouring mapping.  Contents are undefined after a growth.
class GuardedMemory {
public:
  GuardedMemory() = default;
  ~GuardedMemory();
  GuardedMemory(const GuardedMemory &) = delete;
  GuardedMemory &operator=(const GuardedMemory &) = delete;
  bool reserve(std::size_t bytes); // false when the system refuses
  char *begin() const { return begin_; }
  char *end() const { return end_; }
  // The whole mapping, the inaccessible pages included.
  std::uintptr_t low() const { return reinterpret_cast<std::uintptr_t>(base_); }
  std::uintptr_t high() const { return low() + mapped_; }

private:
  char *base_ = nullptr, *begin_ = nullptr, *end_ = nullptr;
  std::size_t mapped_ = 0;
};

// The file of the loaded module that holds this address, as the system
// names it; empty if none does.
std::string module_file(const void *address);

// On Windows, in the program that start ran again: the worker's end of the
// pipes named by that text.  On Linux a worker never gets here.
bool attach_worker(const std::string &pipes, WorkerEnd &end, std::string &error);

} // namespace morvel::host::process
