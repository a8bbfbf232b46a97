// A case study's runner: its cases on threads, each with its own solver
// state, and what ends the run early.
#include "study/study.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace morvel::reactor::study {

namespace {

// Thrown through the solve by its progress call once a cancel is asked for.
struct Cancelled {};

} // namespace

namespace {

// Runs one case into o; false where cancel, when given, was set during its
// solve, which then ends after the pass of the gas under way.
bool run_case(const Case &c, const Exports &e, std::size_t index,
              const std::atomic<bool> *cancel, Outcome &o) {
  o = Outcome{};
  o.index = index;
  Case run = c;
  run.keep_profiles = false;
  Progress stop_if_cancelled;
  if (cancel)
    stop_if_cancelled = [cancel](double, double) {
      if (cancel->load(std::memory_order_relaxed))
        throw Cancelled{};
    };
  try {
    if (!run_reactor(run, e, o.result, o.reason, stop_if_cancelled)) {
      // The bed's own limits: where the model ends, not where the numerics
      // failed.
      o.status = o.result.stopped ? Status::stopped : Status::failed;
    }
  } catch (const Cancelled &) {
    o.result = Result{};
    return false;
  }
  // Whatever the solver keeps, the study holds no profile: its memory stays
  // flat in the number of cases.
  for (Snapshot &s : o.result.snapshots)
    std::vector<Node>().swap(s.profile);
  return true;
}

} // namespace

Outcome run_one(const Case &c, const Exports &e, std::size_t index) {
  Outcome o;
  run_case(c, e, index, nullptr, o);
  return o;
}

void run_tasks(std::size_t count, unsigned threads, const std::atomic<bool> &stop,
               const std::function<bool(std::size_t)> &task,
               const std::function<void()> &waiting, std::chrono::milliseconds tick) {
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::condition_variable cv;
  std::size_t running = 0;
  auto work = [&] {
    for (;;) {
      if (stop.load())
        break;
      const std::size_t at = next.fetch_add(1);
      if (at >= count || !task(at))
        break;
    }
    const std::lock_guard<std::mutex> lock(m);
    --running;
    cv.notify_all();
  };
  const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(threads, count));
  std::vector<std::thread> pool;
  running = n;
  for (std::size_t i = 0; i < n; ++i)
    pool.emplace_back(work);
  {
    std::unique_lock<std::mutex> lock(m);
    while (running > 0) {
      cv.wait_for(lock, tick, [&] { return running == 0; });
      if (running > 0 && waiting) {
        lock.unlock();
        waiting();
        lock.lock();
      }
    }
  }
  for (std::thread &t : pool)
    t.join();
}

std::size_t run(const Case &base, const Design &d, const Cases &todo, const Exports &e,
                unsigned threads, const Cancel &cancel,
                const std::function<void(Outcome &&)> &done,
                const std::function<void()> &waiting, std::chrono::milliseconds tick) {
  const std::size_t positions = todo.listed ? todo.list.size() : todo.slice.size();
  std::mutex report; // one done at a time
  std::atomic<std::size_t> ran{0};
  run_tasks(
      positions, threads, cancel.stop,
      [&](std::size_t at) {
        const std::size_t i = todo.listed ? todo.list[at] : todo.slice[at];
        if (!todo.listed && todo.skip && todo.skip(i))
          return true;
        Outcome o;
        if (!run_case(case_at(base, d, i), e, i, cancel.interrupt ? &cancel.stop : nullptr, o))
          return false;
        const std::lock_guard<std::mutex> lock(report);
        done(std::move(o));
        ++ran;
        return true;
      },
      waiting, tick);
  return ran.load();
}

} // namespace morvel::reactor::study
