// The progress line of a long run (reactor, compare, sweep): one line on
// standard error, rewritten in place, on a terminal only (a log file or a
// pipe gets none of it), no sooner than a moment after the start and then
// at most once every so often, and erased when the run ends so that what
// follows, on standard output to the same terminal, starts a clean line.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "host/system/process.hpp"

namespace morvel::host {

class ProgressLine {
public:
  using Clock = std::chrono::steady_clock;

  // Lines go to out if it is a terminal: the first no sooner than first
  // after start, then one at most every every.
  ProgressLine(std::FILE *out, bool terminal, Clock::duration first, Clock::duration every,
               Clock::time_point start = Clock::now())
      : out_(out), terminal_(terminal), first_(first), every_(every), start_(start),
        last_(start) {}
  // On standard error, if that is a terminal.
  static ProgressLine on_stderr(Clock::duration first, Clock::duration every) {
    return ProgressLine(stderr, process::stderr_is_terminal(), first, every);
  }
  ProgressLine(const ProgressLine &) = delete;
  ProgressLine &operator=(const ProgressLine &) = delete;
  ~ProgressLine() { clear(); }

  // Whether lines are shown at all.
  bool on() const { return terminal_; }

  // Whether a line is due at now: the caller then makes its text and shows it.
  bool due(Clock::time_point now = Clock::now()) const {
    return terminal_ && now - start_ >= first_ && now - last_ >= every_;
  }

  // The line in place of the one before: back to the start of the line,
  // the text, and the rest of a longer line before it erased.
  void show(const std::string &text, Clock::time_point now = Clock::now()) {
    if (!terminal_)
      return;
    std::fprintf(out_, "\r%s\033[K", text.c_str());
    std::fflush(out_);
    last_ = now;
    shown_ = true;
  }

  // Erases the line, if one is shown; the next show starts it anew.
  void clear() {
    if (!shown_)
      return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    shown_ = false;
  }

private:
  std::FILE *out_;
  bool terminal_;
  Clock::duration first_, every_;
  Clock::time_point start_, last_;
  bool shown_ = false;
};

} // namespace morvel::host
