// What ends a cycle: each end a watcher of the run (cycle_watch.hpp), the
// earliest of them ending it.  One table (cycle_ends) holds each end once:
// its reason, the code the C interface gives it, the watcher a case sets,
// and the words a report says it with.  A new end is its watcher class and
// its row in cycle_ends.cpp, its reason in CycleEnd (reactor.hpp) and its
// code in the C header.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "reactor/case.hpp"
#include "reactor/message_number.hpp"
#include "reactor/reactor.hpp"

namespace morvel::reactor {

// An end's watcher of a run (cycle_watch.hpp, inside the bed's run).
class EndWatcher;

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
