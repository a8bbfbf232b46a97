// The C interface of the fixed bed (morvel_reactor.h): a case read from
// TOML text, checked, solved through a library opened by path, and its
// tables as rows of doubles from the reactor's own column list.  No
// exception leaves a function of this file.
#include "morvel_reactor.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <new>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "capi/entry.hpp"
#include "capi/json.hpp"
#include "loader/exports.hpp"
#include "reactor/case.hpp"
#include "reactor/columns.hpp"
#include "reactor/message_number.hpp"
#include "reactor/reactor.hpp"
#include "text/split.hpp"

using namespace morvel;

struct morvel_reactor_run {
  int status = MORVEL_REACTOR_READY;
  std::string message;
  reactor::Case c;
  std::string case_toml, case_json;
  loader::Library lib;
  loader::Exports exports;
  std::string library_path; // as given, for what is said if it ends the process
  // Atomic because another thread sets it while the solve polls it. Nothing clears it, so a cancel
  // made before the solve still holds when the solve starts.
  std::atomic<bool> cancel{false};
  std::vector<double> outlet, profiles;
  std::int64_t outlet_rows = 0, profile_rows = 0;
  std::uint64_t calls = 0;
  double wall_seconds = 0;
  reactor::BestTime best;
  reactor::CycleEnd end;
  std::string end_why; // the host's words for end.by
  // Set last in fill_tables, after a failed or cancelled run too; it stays false when the tables
  // could not be stored.
  bool solved = false; // a solve ran, whatever its end
};

namespace {

using capi::refuse;

// Thrown from the progress callback when a cancel was asked for: it unwinds
// the solve after the pass of the gas that just ended.
struct Cancelled {};

template <class Columns> std::string names(const Columns &cols) {
  return text::joined(cols, ",", [](const auto &col) { return col.csv; });
}

std::string options_text(const char *separator) {
  const auto solver = [](const reactor::Field &f) { return f.section == "solver"; };
  return text::joined(reactor::fields() | std::views::filter(solver), separator,
                      &reactor::Field::key);
}

// An option's value as its caller wrote it: 40 where given as a whole
// number (one a long long holds), else as a double: 40.0, 1e-16, 1e+300.
std::string option_value(double v, bool whole) {
  // The strict bound keeps the cast in range, as 2^63 itself is no long long. NaN fails the
  // comparison with its own trunc and an infinity fails the bound, so both are written as doubles.
  if (whole && v == std::trunc(v) && std::fabs(v) < 9223372036854775808.0) // 2^63
    return std::to_string(static_cast<long long>(v));
  return reactor::toml_number(v);
}

// The isfinite test is needed for the infinities, which equal their own trunc and would pass as
// whole. 40.0 gives false; 2.5 and NaN give true.
bool has_fraction(double v) { return !std::isfinite(v) || v != std::trunc(v); }

// A case's value as its TOML file writes it (a whole-number field without
// a point, either zero as 0.0), in JSON.
std::string case_number(double v, bool whole) {
  if (!std::isfinite(v))
    return capi::json_number(v);
  if (whole)
    return std::to_string(static_cast<long long>(v));
  return reactor::toml_number(v);
}

// The inlet temperature as the case's TOML file writes it: one number, a
// course of [t h, K] points, or a held conversion's ends.
std::string inlet_T_json(const reactor::Case &c) {
  std::string j;
  if (c.T_hold_max)
    return j.append("{\"start\": ")
        .append(case_number(c.T_in, false))
        .append(", \"hold\": \"conversion\", \"max\": ")
        .append(case_number(*c.T_hold_max, false))
        .append("}");
  if (c.T_schedule.empty())
    return case_number(c.T_in, false);
  const auto point = [](const reactor::InletPoint &p) {
    std::string pair = "[";
    return pair.append(case_number(p.t, false))
        .append(", ")
        .append(case_number(p.T, false))
        .append("]");
  };
  return j.append("[").append(text::joined(c.T_schedule, ", ", point)).append("]");
}

} // namespace

namespace morvel::capi {

// The case as a JSON object of the TOML file's sections and keys.
std::string case_json(const reactor::Case &c) {
  std::string j = "{";
  auto item = [](std::string &to, std::string_view key, const std::string &value) {
    to.append(to.size() > 1 ? ", " : "").append("\"").append(key).append("\": ").append(value);
  };
  for (std::string_view s : reactor::case_sections) {
    std::string body = "{";
    // A field whose key has a point (the held conversion's ends) is written
    // inside another's value, inlet.T's.
    for (const reactor::Field &f : reactor::fields())
      if (f.section == s && f.key.find('.') == std::string_view::npos &&
          !(f.optional && std::isnan(f.get(c))))
        item(body, f.key,
             s == "inlet" && f.key == "T" ? inlet_T_json(c) : case_number(f.get(c), f.whole));
    if (s == "bed") {
      item(body, "energy", c.adiabatic ? "\"adiabatic\"" : "\"isothermal\"");
      item(body, "pressure_drop", c.pressure_drop ? "true" : "false");
    }
    if (s == "run") {
      const auto time = [](double t) { return case_number(t, false); };
      const std::string times = text::joined(c.times, ", ", time);
      item(body, "times", "[" + times + "]");
    }
    item(j, s, body + "}");
  }
  return j + "}";
}

} // namespace morvel::capi

namespace {

// A case refused only for the memory its profiles would take ends in the
// host's advice (a run without a CSV or a plot keeps none), which a caller
// of this interface cannot follow: it is told what it can do instead.
std::string profiles_advice(const reactor::Case &c, const std::string &error) {
  // Checks a copy of the case with the profiles switched off: if that copy passes, their memory
  // was the sole reason for the refusal.
  reactor::Case without = c;
  without.keep_profiles = false;
  std::string ignored;
  // The advice is what follows the last ": ", since the parts before it may hold that mark too:
  // "a: b: advice" is cut to "a: b".
  const std::size_t advice = error.rfind(": ");
  if (!c.keep_profiles || !reactor::check_case(without, ignored) || advice == std::string::npos)
    return error;
  return error.substr(0, advice) +
         ": fewer cells or output times, or a case study of the case (a sweep), whose rows "
         "keep no profile";
}

// Reads, overrides and checks the case; false with r refused otherwise.
bool set_case(morvel_reactor_run &r, const char *text, const char *source, std::int64_t n,
              const char *const *keys, const double *values, const int *is_whole,
              const char *solver) {
  const std::string from = source && *source ? std::string(source) + ": " : std::string();
  std::string error;
  if (!text) {
    refuse(r, from + "no case text");
    return false;
  }
  if (!reactor::read_case(text, source ? source : "", r.c, error)) {
    refuse(r, from + error);
    return false;
  }
  std::vector<const reactor::Field *> given(static_cast<std::size_t>(n > 0 ? n : 0));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string key = keys[i] ? keys[i] : "";
    const reactor::Field *f = reactor::find_field("solver", key);
    if (!f) {
      refuse(r, key + ": unknown option; the solver's options are " + options_text(", "));
      return false;
    }
    const double v = values[i];
    const bool given_whole = is_whole && is_whole[i];
    if (f->whole && has_fraction(v)) {
      refuse(r, key + "=" + option_value(v, given_whole) + ": must be a whole number");
      return false;
    }
    // A count beyond any allowed one is kept as a double for the range
    // check, as the case file's reader does.
    f->set(r.c, f->whole ? std::fmax(-1e18, std::fmin(v, 1e18)) : v);
    given[static_cast<std::size_t>(i)] = f;
  }
  const std::string name = solver ? solver : "auto";
  if (name == "auto") {
    r.c.solver = reactor::Solver::automatic;
  } else if (name == "explicit") {
    r.c.solver = reactor::Solver::explicit_rk;
  } else {
    refuse(r, "solver='" + name + "': the solvers are auto and explicit");
    return false;
  }
  const reactor::Field *at = nullptr;
  if (!reactor::check_case(r.c, error, &at)) {
    // A refused option is named as its caller gave it, the last one given
    // of that key being the one in force.
    for (std::int64_t i = n - 1; i >= 0; --i)
      if (at && given[static_cast<std::size_t>(i)] == at) {
        refuse(r, std::string(at->key) + "=" +
                      option_value(values[i], is_whole && is_whole[i]) + ": " +
                      reactor::field_fault(*at, r.c));
        return false;
      }
    refuse(r, from + profiles_advice(r.c, error));
    return false;
  }
  r.case_toml = reactor::case_toml(r.c);
  r.case_json = capi::case_json(r.c);
  return true;
}

morvel_reactor_run *prepare(const char *library_path, const char *case_path,
                            const char *case_toml, const char *source, int64_t n,
                            const char *const *keys, const double *values, const int *is_whole,
                            const char *solver) {
  return capi::prepare<morvel_reactor_run>(
      library_path, case_path, case_toml, source, "the case could not be read: ",
      [&](morvel_reactor_run &r, const char *text, const char *from) {
        return set_case(r, text, from, n, keys, values, is_whole, solver);
      });
}

// Flattens the result row after row. It runs however the solve ended, so the snapshots finished
// before a failure or a cancel reach the caller.
void fill_tables(morvel_reactor_run &r, const reactor::Result &res) {
  const auto &cols = reactor::columns;
  const auto &pcols = reactor::profile_columns;
  r.outlet.reserve(res.snapshots.size() * cols.size());
  for (const reactor::Snapshot &s : res.snapshots)
    for (const reactor::Column &col : cols)
      r.outlet.push_back(col.of(res, s));
  r.outlet_rows = static_cast<std::int64_t>(res.snapshots.size());
  // Profile rows are grouped by output time, then by node: 2 snapshots of 3 nodes give 6 rows.
  for (const reactor::Snapshot &s : res.snapshots)
    for (const reactor::Node &node : s.profile) {
      for (const reactor::ProfileColumn &col : pcols)
        r.profiles.push_back(col.of(s, node));
      ++r.profile_rows;
    }
  r.calls = res.calls;
  r.wall_seconds = res.wall_seconds;
  r.best = res.best;
  r.end = res.end;
  // Worded now because it needs the case as well as the end, and the accessor must return a text
  // the handle owns.
  r.end_why = reactor::cycle_end_words(r.c, res.end);
  r.solved = true;
}

// What the host adds to a run's error when some output times are complete.
std::string completed(const morvel_reactor_run &r, const reactor::Result &res) {
  if (res.snapshots.empty())
    return "";
  return "; the " + std::to_string(res.snapshots.size()) + " of " +
         std::to_string(r.c.times.size()) + " output times up to t = " +
         reactor::message_number(res.snapshots.back().t) + " h are complete, the later ones are missing";
}

} // namespace

extern "C" {

const char *morvel_reactor_columns(int table) {
  // Function-local statics are built once, on the first call and safely between threads, so the
  // pointers returned stay valid without a handle.
  static const std::string outlet = names(reactor::columns);
  static const std::string profiles = names(reactor::profile_columns);
  switch (table) {
  case MORVEL_REACTOR_OUTLET: return outlet.c_str();
  case MORVEL_REACTOR_PROFILES: return profiles.c_str();
  default: return nullptr;
  }
}

const char *morvel_reactor_options(void) {
  static const std::string text = options_text(",");
  return text.c_str();
}

const char *morvel_reactor_default_case(void) {
  static const std::string text = reactor::case_toml(reactor::Case{});
  return text.c_str();
}

const char *morvel_reactor_default_case_json(void) {
  static const std::string text = capi::case_json(reactor::Case{});
  return text.c_str();
}

morvel_reactor_run *morvel_reactor_prepare(const char *library_path, const char *case_toml,
                                           const char *source, int64_t n,
                                           const char *const *keys, const double *values,
                                           const int *is_whole, const char *solver) {
  return prepare(library_path, nullptr, case_toml, source, n, keys, values, is_whole, solver);
}

morvel_reactor_run *morvel_reactor_prepare_file(const char *library_path, const char *case_path,
                                                int64_t n, const char *const *keys,
                                                const double *values, const int *is_whole,
                                                const char *solver) {
  // A null path would make prepare take the case as text; an empty one sends it to the file
  // branch, which refuses it as no case file given.
  if (!case_path)
    case_path = "";
  return prepare(library_path, case_path, nullptr, nullptr, n, keys, values, is_whole, solver);
}

int morvel_reactor_solve(morvel_reactor_run *r) {
  if (r->status != MORVEL_REACTOR_READY)
    return r->status;
  const capi::Solving solving(r->library_path);
  reactor::Result res;
  try {
    std::string error;
    const reactor::Progress stop_if_cancelled = [r](double, double) {
      if (r->cancel.load(std::memory_order_relaxed))
        throw Cancelled{};
    };
    if (r->cancel.load(std::memory_order_relaxed))
      throw Cancelled{};
    if (run_reactor(r->c, r->exports, res, error, stop_if_cancelled)) {
      r->status = MORVEL_REACTOR_DONE;
    } else {
      r->status = MORVEL_REACTOR_FAILED;
      r->message = capi::c_text(error + completed(*r, res));
    }
  } catch (const Cancelled &) {
    r->status = MORVEL_REACTOR_CANCELLED;
    r->message = "cancelled" + completed(*r, res);
  } catch (const std::exception &e) {
    r->status = MORVEL_REACTOR_FAILED;
    r->message = capi::c_text(e.what() + completed(*r, res));
  }
  try {
    fill_tables(*r, res);
  } catch (const std::bad_alloc &) {
    r->outlet.clear();
    r->profiles.clear();
    r->outlet_rows = r->profile_rows = 0;
    r->status = MORVEL_REACTOR_FAILED;
    r->message = "out of memory for the tables of the run";
  }
  return r->status;
}

// Returns at once without waiting for the solve to stop; the solve notices at its next progress
// call.
void morvel_reactor_cancel(morvel_reactor_run *r) { r->cancel.store(true); }

int morvel_reactor_status(const morvel_reactor_run *r) { return r->status; }

const char *morvel_reactor_message(const morvel_reactor_run *r) { return r->message.c_str(); }

const char *morvel_reactor_case(const morvel_reactor_run *r) { return r->case_toml.c_str(); }

const char *morvel_reactor_case_json(const morvel_reactor_run *r) {
  return r->case_json.c_str();
}

// Counts the times asked for, which after a failure or a cancel can exceed the outlet rows.
int64_t morvel_reactor_output_times(const morvel_reactor_run *r) {
  return static_cast<int64_t>(r->c.times.size());
}

int64_t morvel_reactor_rows(const morvel_reactor_run *r, int table) {
  switch (table) {
  case MORVEL_REACTOR_OUTLET: return r->outlet_rows;
  case MORVEL_REACTOR_PROFILES: return r->profile_rows;
  default: return 0;
  }
}

const double *morvel_reactor_table(const morvel_reactor_run *r, int table) {
  const std::vector<double> *t = table == MORVEL_REACTOR_OUTLET     ? &r->outlet
                                 : table == MORVEL_REACTOR_PROFILES ? &r->profiles
                                                                    : nullptr;
  // data() of an empty vector need not be null, so the empty table is tested for.
  return t && !t->empty() ? t->data() : nullptr;
}

uint64_t morvel_reactor_calls(const morvel_reactor_run *r) { return r->calls; }

double morvel_reactor_wall_seconds(const morvel_reactor_run *r) { return r->wall_seconds; }

// figures must have room for five doubles. All five are written whatever the outcome, so a caller
// never reads stale values.
int morvel_reactor_best(const morvel_reactor_run *r, double *figures) {
  using Outcome = reactor::BestTime::Outcome;
  const reactor::BestTime &b = r->best;
  const bool found = b.outcome == Outcome::found;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The last figure turns the coke from kmol of carbon into kg.
  const double values[5] = {b.t, b.production, b.yield, b.selectivity,
                            reactor::carbon_kg_per_kmol * b.coke_kmol};
  for (int i = 0; i < 5; ++i)
    figures[i] = found ? values[i] : nan;
  // The switch has no default, so a compiler can warn when an outcome is added without a code; the
  // return after it serves a value outside the list.
  switch (b.outcome) {
  case Outcome::not_sought:
    // A case with a cycle that was solved has sought it: its only output
    // time was 0, with no time on stream to average over.
    return reactor::has_cycle(r->c) && r->solved ? MORVEL_REACTOR_BEST_NO_TIME_ON_STREAM
                                                  : MORVEL_REACTOR_BEST_NOT_SOUGHT;
  case Outcome::found: return MORVEL_REACTOR_BEST_FOUND;
  case Outcome::still_rising: return MORVEL_REACTOR_BEST_STILL_RISING;
  case Outcome::never_positive: return MORVEL_REACTOR_BEST_NEVER_POSITIVE;
  }
  return MORVEL_REACTOR_BEST_NOT_SOUGHT;
}

const char *morvel_reactor_end_figures(void) {
  static const std::string text = [] {
    return text::joined(reactor::end_figures, ",", &reactor::EndFigure::name);
  }();
  return text.c_str();
}

int morvel_reactor_end(const morvel_reactor_run *r, double *figures) {
  const reactor::CycleEnd &e = r->end;
  const bool cycle = reactor::has_cycle(r->c) && r->solved;
  const reactor::EndKind *kind = cycle ? reactor::end_kind(e.by) : nullptr;
  std::size_t i = 0;
  for (const reactor::EndFigure &f : reactor::end_figures)
    figures[i++] = kind ? f.of(e) : std::numeric_limits<double>::quiet_NaN();
  if (!cycle)
    return MORVEL_REACTOR_END_NONE;
  return kind ? kind->code : MORVEL_REACTOR_END_NOWHERE;
}

const char *morvel_reactor_end_why(const morvel_reactor_run *r) {
  return r->solved ? r->end_why.c_str() : "";
}

// Ends the life of every text and table pointer taken from the handle. No solve may still be
// running on it; a null handle is accepted, as delete ignores null.
void morvel_reactor_free(morvel_reactor_run *r) { delete r; }

} // extern "C"
