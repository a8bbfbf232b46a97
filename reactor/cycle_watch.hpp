// The watchers of a cycle's ends inside the bed's run: the interface each
// end's class implements (cycle_ends.cpp), and the list of those a case
// sets, which the run shows the integration in time and asks for the
// earliest end.  Only the run includes this: it holds the integration's
// types (coke.hpp), which the front ends never see.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "reactor/coke.hpp"
#include "reactor/cycle_ends.hpp"

namespace morvel::reactor {

// Where a watcher ends the cycle: the time on stream, h, and the state of
// the integration in time there (the watcher's, or the run's).
struct EndPoint {
  double t;
  const CokeState *x;
};

// One end of a cycle.  It sees the run in one of two ways, or both: a
// fixed time on stream, whose state the run reads in turn with the output
// times (the integration only goes forward); or the accepted steps of the
// integration in time, in time order, where it locates an event on the
// step's continuous extension (a figure of the state crossing a value).
class EndWatcher {
public:
  virtual ~EndWatcher() = default;
  // The fixed time, h; none for an end found otherwise.
  virtual std::optional<double> fixed_time() const { return std::nullopt; }
  // The state at the fixed time, once the run reached it.
  virtual void at_fixed_time(CokeState) {}
  virtual void seek(const CokeStep &, const LogTime &) {}
  // Where it ends the cycle, once the run is through (the best time on
  // stream needs all of it); none where it does not within the run.
  virtual std::optional<EndPoint> reached(const Result &out, const CokeInTime &in_time) const = 0;
};

// The watchers a case sets, in the table's order, and the earliest end.
class EndWatchers {
public:
  explicit EndWatchers(const Case &c);
  // Each accepted step of the integration in time.
  void seek(const CokeStep &step, const LogTime &clock);
  // Reads the states of the fixed times up to t, in time order.
  void read_to(double t, CokeInTime &in_time);
  // The end that comes first; ties go to the earlier row.  Why is none
  // where no watcher ends the cycle within the run.
  struct First {
    CycleEnd::Reason why = CycleEnd::Reason::none;
    EndPoint at{0, nullptr};
  };
  First first(const Result &out, const CokeInTime &in_time) const;

private:
  struct Watched {
    const EndKind *kind;
    std::unique_ptr<EndWatcher> watcher;
    bool read = false; // its fixed time's state
  };
  std::vector<Watched> watched_;
};

} // namespace morvel::reactor
