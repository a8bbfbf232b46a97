#include "host/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

volatile std::sig_atomic_t counted = 0;
struct sigaction counted_before[4];
constexpr int counted_signals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The first interrupt is noted; SA_RESETHAND puts back the default for
// the second, which then ends the program.
extern "C" void count_interrupt(int) { counted = 1; }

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

bool InterruptsCounted::interrupted() { return counted != 0; }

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

} // namespace morvel::host::process
