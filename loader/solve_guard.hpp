// A model library that ends the process in the middle of a solve: the one
// guard of every front end that solves through one (the host, the C
// interface and so the Python package).
//
// A library's call may end the process by exit() or quick_exit(), on any
// thread.  The process must then not end with the status the library
// chose: exit(0) would pass for a run that succeeded.  While a
// SolveUnderWay lives, such an end runs the guard's undo and then the
// front end's own end of a failed run, which says so in its words and
// ends the process with its failure status; this code only keeps the
// guards alive and finds the newest on a way out that the library, not the
// program, took.  _exit(), _Exit() and a signal end the process without
// running any handler and cannot be caught this way.
#pragma once

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace morvel::loader {

// What is said when the library at path ended the process while doing
// ("during a solve", "while loading"): the front end puts its name before it.
inline std::string ended_the_process(const std::string &library, const std::string &doing) {
  return "library '" + library + "' ended the process " + doing + ": the run did not finish";
}

// While one lives, a solve through the library at library is under way in
// this process.  Guards may live on several threads at once (a caller of
// the C interface solving on two) and nest on one; an end of the process
// meanwhile is said for the newest guard alive.  undo, if given, takes
// away what the run made for its outputs before the process ends: it runs
// on the thread that called exit, the rest of the program stopped where it
// was.
class SolveUnderWay {
public:
  // The front end's end of a run the library at library ended while doing:
  // it says so (ended_the_process, in its own name) and ends the process
  // at once with its failure status; it does not return.
  using End = void (*)(const std::string &library, const std::string &doing);

  SolveUnderWay(End end, std::string library, std::string doing = "during a solve",
                std::function<void()> undo = {})
      : end_(end), library_(std::move(library)), doing_(std::move(doing)),
        undo_(std::move(undo)) {
    static const bool registered = [] {
      std::atexit(end_if_under_way);
#if !defined(__GLIBCXX__) || defined(_GLIBCXX_HAVE_AT_QUICK_EXIT)
      std::at_quick_exit(end_if_under_way);
#endif
      return true;
    }();
    (void)registered;
    const std::lock_guard<std::mutex> hold(lock());
    older_ = newest();
    if (older_)
      older_->newer_ = this;
    newest() = this;
  }
  ~SolveUnderWay() {
    const std::lock_guard<std::mutex> hold(lock());
    if (older_)
      older_->newer_ = newer_;
    if (newer_)
      newer_->older_ = older_;
    else
      newest() = older_;
  }
  SolveUnderWay(const SolveUnderWay &) = delete;
  SolveUnderWay &operator=(const SolveUnderWay &) = delete;

private:
  // The guards alive, a list from the newest by older_; its lock is held
  // only while one is linked or unlinked, never across a library's call.
  static std::mutex &lock() {
    static std::mutex m;
    return m;
  }
  static SolveUnderWay *&newest() {
    static SolveUnderWay *n = nullptr;
    return n;
  }
  // Runs as the process ends: what the run made is taken away, then the
  // front end ends the process as a failed run.
  static void end_if_under_way() {
    lock().lock(); // kept: the process ends here, no guard is to change
    const SolveUnderWay *u = newest();
    if (!u) {
      lock().unlock();
      return;
    }
    if (u->undo_)
      u->undo_();
    u->end_(u->library_, u->doing_);
  }
  End end_;
  std::string library_, doing_;
  std::function<void()> undo_;
  SolveUnderWay *older_ = nullptr, *newer_ = nullptr;
};

} // namespace morvel::loader
