// What ends a cycle: each end a watcher of the run, the earliest of them
// ending it.  One table (cycle_ends) holds each end once: its reason, the
// code the C interface gives it, the watcher a case sets, and the words a
// report says it with.  A new end is its watcher class and its row here,
// its reason in CycleEnd (reactor.hpp) and its code in the C header.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reactor/case.hpp"
#include "reactor/coke.hpp"
#include "reactor/message_number.hpp"
#include "reactor/reactor.hpp"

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

// An end of a cycle, once: its reason, the C interface's code for it
// (MORVEL_REACTOR_END_*), the watcher a case sets (null where the case
// sets none), its words after "the cycle ends at T h, at", and why it did
// not end the cycle in a report's line for a cycle that ends nowhere (""
// where it has nothing to say).
struct EndKind {
  CycleEnd::Reason why;
  int code;
  std::unique_ptr<EndWatcher> (*watch)(const Case &);
  std::string (*words)(const Case &);
  std::string (*unreached)(const Case &);
};
// In the order that breaks a tie: of two ends at one time, the first.
std::span<const EndKind> cycle_ends();
// The row of a reason; null for none.
const EndKind *end_kind(CycleEnd::Reason why);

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

// The case's coke limit as a report words it: "its limit of 0.01 kmol
// C/kg cat"; "" without one.
inline std::string coke_limit_words(const Case &c) {
  if (!c.coke_limit)
    return "";
  return "its limit of " + message_number(*c.coke_limit) + " kmol C/kg cat";
}

// Why the cycle ends where it does, as a report words it after "the cycle
// ends at T h, at" (the row's words): "its best time on stream", "its
// fixed time on stream" or "the coke's peak reaching its limit of 0.01
// kmol C/kg cat"; "nowhere within the run" for a case with a cycle that
// holds no end (no end reached, or the run ended first), "" without a
// cycle.
std::string cycle_end_words(const Case &c, const CycleEnd &e);

// Why a cycle that holds no end ends nowhere: each end's words for not
// being reached, "no best time on stream, and the coke's peak stays below
// its limit of 0.01 kmol C/kg cat"; "" where only one end has words, as
// the best time's own line already says why it found none.
std::string unreached_words(const Case &c);

} // namespace morvel::reactor
