#include "host/system/process.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace morvel::host::process {

namespace {

// The signals a user ends a run with; the mask before the first hold.
sigset_t held_signals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaddset(&s, sig);
  return s;
}
thread_local int holds = 0;
thread_local sigset_t before;

// Set in the handler, read by any thread (a watcher of the interrupt):
// an atomic that needs no lock is both signal-safe and race-free.
std::atomic<int> counted{0};
static_assert(std::atomic<int>::is_always_lock_free);
struct sigaction counted_before[4];
constexpr int counted_signals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The first interrupt is noted; SA_RESETHAND puts back the default for
// the second, which then ends the program.
extern "C" void count_interrupt(int) { counted.store(1); }

} // namespace

InterruptsCounted::InterruptsCounted() {
  counted = 0;
  struct sigaction sa {};
  sa.sa_handler = count_interrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : counted_signals)
    sigaddset(&sa.sa_mask, sig); // one interrupt at a time
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  for (int i = 0; i < 4; ++i)
    sigaction(counted_signals[i], &sa, &counted_before[i]);
}

InterruptsCounted::~InterruptsCounted() {
  for (int i = 0; i < 4; ++i)
    sigaction(counted_signals[i], &counted_before[i], nullptr);
}

bool InterruptsCounted::interrupted() { return counted.load() != 0; }

std::string find_on_path(const std::string &name) {
  if (name.find('/') != std::string::npos)
    return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
      return file;
  }
  return {};
}

InterruptsHeld::InterruptsHeld() {
  if (holds++ == 0) {
    const sigset_t s = held_signals();
    sigprocmask(SIG_BLOCK, &s, &before);
  }
}

InterruptsHeld::~InterruptsHeld() {
  // A signal that arrived meanwhile takes effect here.
  if (--holds == 0)
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

int run(const std::string &program, const std::string &argument, const std::string &log,
        std::string &error) {
  std::string prog = program, arg = argument;
  char *argv[] = {prog.data(), arg.data(), nullptr};
  // The program runs with the signal mask we had before any hold, so
  // that Ctrl-C reaches it.
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  if (holds > 0)
    mask = before;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  const int rc = posix_spawn(&pid, prog.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = std::strerror(rc);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal reports as a shell does: 128 + the signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO); }

// --- workers

namespace {

WorkerShared *worker_shared = nullptr; // in a worker: for its fault handler

// A fault that ends a worker leaves the address it touched; the signal's
// default action then ends the worker as it would have.
void note_fault(int, siginfo_t *info, void *) {
  if (worker_shared)
    worker_shared->fault_address.store(reinterpret_cast<std::uintptr_t>(info->si_addr));
}

void catch_faults() {
  static char stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = sizeof stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = note_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
    sigaction(sig, &sa, nullptr);
}

double seconds_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// All n bytes through a pipe by call (read or write), however few each
// call moves, again where a signal interrupts it; false at its end or error.
template <class Byte, class Call> bool transfer_all(Byte *p, std::size_t n, Call call) {
  while (n > 0) {
    const ssize_t k = call(p, n);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    p += k, n -= static_cast<std::size_t>(k);
  }
  return true;
}

} // namespace

bool WorkerEnd::read(void *to, std::size_t n) {
  return transfer_all(static_cast<char *>(to), n, [this](char *p, std::size_t k) {
    return ::read(static_cast<int>(in), p, k);
  });
}

bool WorkerEnd::write(const void *from, std::size_t n) {
  return transfer_all(static_cast<const char *>(from), n, [this](const char *p, std::size_t k) {
    return ::write(static_cast<int>(out), p, k);
  });
}

std::string Ending::text() const {
  switch (kind) {
  case exited: return "exit status " + std::to_string(code);
  case signalled: {
    const char *abbrev = sigabbrev_np(static_cast<int>(code));
    return "signal " + std::to_string(code) +
           (abbrev ? " (SIG" + std::string(abbrev) + ")" : std::string());
  }
  case exception: return "exception " + std::to_string(code);
  case unknown: break;
  }
  return "an unknown ending";
}

struct Worker::Impl {
  pid_t pid = -1;
  int to = -1, from = -1; // our ends of its input and output
  bool reaped = false;
  Ending ending;
};

Worker::Worker() : impl_(std::make_unique<Impl>()) {}

Worker::~Worker() {
  // Both pipes closed first: a worker blocked on either sees its end.
  finish();
  if (impl_->from >= 0)
    close(impl_->from);
  if (impl_->pid > 0 && !impl_->reaped)
    wait();
  if (shared_)
    munmap(shared_, sizeof *shared_);
}

bool Worker::start(const std::function<int(WorkerEnd &)> &body,
                   const std::function<std::vector<std::string>(const std::string &)> &,
                   std::string &error) {
  void *mem = mmap(nullptr, sizeof(WorkerShared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    error = std::string("cannot map memory for a worker: ") + std::strerror(errno);
    return false;
  }
  shared_ = new (mem) WorkerShared;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    close(in[0]), close(in[1]);
    return false;
  }
  // Replies of a megabyte in a few large writes rather than many small
  // ones (a hint: the system may keep its default).
  fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
  // Nothing buffered may be written twice, by both processes.
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("cannot start a worker process: ") + std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1]})
      close(fd);
    return false;
  }
  if (pid == 0) {
    // The worker: it ends with its parent, prints nothing of its own on
    // standard output (what a library prints there goes to standard error,
    // away from the table) and leaves by _exit, running no handler of the
    // parent's.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(127);
    close(in[1]), close(out[0]);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    std::signal(SIGPIPE, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
      std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    worker_shared = shared_;
    catch_faults();
    WorkerEnd end;
    end.shared = shared_;
    end.in = in[0], end.out = out[1];
    const int rc = body(end);
    _exit(rc);
  }
  close(in[0]), close(out[1]);
  impl_->pid = pid, impl_->to = in[1], impl_->from = out[0];
  // A worker that is gone fails the write instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

Worker::Got Worker::read(void *to, std::size_t n, double limit) {
  auto *p = static_cast<char *>(to);
  double last = seconds_now();
  std::uint64_t seen = shared_->steps.load();
  while (n > 0) {
    pollfd pfd{impl_->from, POLLIN, 0};
    const int r = poll(&pfd, 1, 50);
    if (r < 0 && errno != EINTR)
      return Got::ended;
    if (r > 0) {
      const ssize_t k = ::read(impl_->from, p, n);
      if (k < 0 && errno == EINTR)
        continue;
      if (k <= 0)
        return Got::ended;
      p += k, n -= static_cast<std::size_t>(k);
      last = seconds_now();
      continue;
    }
    const std::uint64_t steps = shared_->steps.load();
    const double now = seconds_now();
    if (steps != seen)
      seen = steps, last = now;
    else if (now - last > limit) {
      kill(impl_->pid, SIGKILL);
      return Got::hung;
    }
  }
  return Got::all;
}

bool Worker::write(const void *from, std::size_t n) {
  if (impl_->to < 0)
    return false;
  const int to = impl_->to;
  return transfer_all(static_cast<const char *>(from), n,
                      [to](const char *p, std::size_t k) { return ::write(to, p, k); });
}

void Worker::finish() {
  if (impl_->to >= 0)
    close(impl_->to);
  impl_->to = -1;
}

Ending Worker::wait() {
  if (impl_->reaped || impl_->pid <= 0)
    return impl_->ending;
  int status = 0;
  // A worker whose output ended is on its way out; one that lingers a
  // second longer is ended.
  const double until = seconds_now() + 1;
  pid_t r;
  while ((r = waitpid(impl_->pid, &status, WNOHANG)) == 0 && seconds_now() < until) {
    const timespec pause{0, 5000000};
    nanosleep(&pause, nullptr);
  }
  if (r == 0) {
    kill(impl_->pid, SIGKILL);
    while ((r = waitpid(impl_->pid, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  impl_->reaped = true;
  if (r > 0 && WIFEXITED(status))
    impl_->ending = {Ending::exited, static_cast<std::uint64_t>(WEXITSTATUS(status))};
  else if (r > 0 && WIFSIGNALED(status))
    impl_->ending = {Ending::signalled, static_cast<std::uint64_t>(WTERMSIG(status))};
  return impl_->ending;
}

GuardedMemory::~GuardedMemory() {
  if (base_)
    munmap(base_, mapped_);
}

bool GuardedMemory::reserve(std::size_t bytes) {
  if (base_ && static_cast<std::size_t>(end_ - begin_) >= bytes)
    return true;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t room = (bytes + page - 1) / page * page;
  const std::size_t guard = (65536 + page - 1) / page * page;
  void *m = mmap(nullptr, room + 2 * guard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED)
    return false;
  if (mprotect(static_cast<char *>(m) + guard, room, PROT_READ | PROT_WRITE) != 0) {
    munmap(m, room + 2 * guard);
    return false;
  }
  if (base_)
    munmap(base_, mapped_);
  base_ = static_cast<char *>(m), mapped_ = room + 2 * guard;
  begin_ = base_ + guard, end_ = begin_ + room;
  return true;
}

std::string module_file(const void *address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || !info.dli_fname)
    return {};
  return info.dli_fname;
}

bool attach_worker(const std::string &, WorkerEnd &, std::string &error) {
  error = "a worker of its own is started on Windows only";
  return false;
}

} // namespace morvel::host::process
