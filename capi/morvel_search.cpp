// The best operating point of `morvel-host optimize` and the sensitivities
// of `morvel-host sensitivity` behind the C interface (morvel_reactor.h):
// the options read from the same texts by the same code (study/optimize,
// study/sensitivity), every case run by the case study's runner, so that
// a caller gets the host's numbers.  A refusal names the option by its key
// here (free inlet.T=1:2: ...).  The answers come out as JSON, a search's
// every case as rows of doubles.  No exception leaves a function of this
// file.
#include "morvel_reactor.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <tuple>
#include <new>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "capi/entry.hpp"
#include "capi/json.hpp"
#include "loader/exports.hpp"
#include "reactor/case.hpp"
#include "study/cores.hpp"
#include "study/optimize.hpp"
#include "study/sensitivity.hpp"
#include "study/settings.hpp"
#include "study/study.hpp"
#include "text/numbers.hpp"
#include "text/decimal.hpp"
#include "text/split.hpp"

using namespace morvel;
namespace opt = reactor::optimize;
namespace sens = reactor::sensitivity;
namespace study = reactor::study;

// What a search and a derivative share: the case, the library, the state
// and its message, the cancel, the answer as JSON.
struct morvel_reactor_search_common {
  // A new handle starts READY, and the two solve functions work in that state alone. Each of their
  // paths then leaves another status here, so a handle is solved once and a second solve returns
  // the first one's status.
  int status = MORVEL_REACTOR_READY;
  std::string message;
  // Filled by read_base. In a search read_times may then add the reported times to its output
  // times, so the case that is run can hold more times than the text asked for.
  reactor::Case base;
  std::vector<double> at;
  loader::Library lib;
  // Declared after lib, so it is destroyed before the library it was taken from. Keep this order.
  loader::Exports exports;
  std::string library_path; // as given, for what is said if it ends the process
  // Atomic because the cancel functions store to it from another thread while a solve reads it.
  // Nothing here sets it back to false, so a cancel that comes before the solve still counts.
  std::atomic<bool> cancel{false};
  // Empty stands for no answer, and the accessors then give NULL. A built answer holds at least
  // its two braces, so the two cases can't be confused.
  std::string answer; // JSON, once solved
};

// A search's handle: plan_search fills problem and columns, add_row appends to the four row
// containers while the search runs, and sort_rows puts the rows in order at the end.
struct morvel_reactor_optimize : morvel_reactor_search_common {
  opt::Problem problem;
  // Every case run, in the search's order once it ends: the row's values,
  // its status and what the point was for; each row's place in that order.
  std::string columns;
  std::size_t width = 0;
  // Row after row in one block, because morvel_reactor_optimize_table hands out its data pointer
  // as it is.
  std::vector<double> table;
  // One entry a row, beside the table: texts can't stand in a row of doubles. The size of statuses
  // is the number of rows.
  std::vector<std::string> statuses, points;
  // The sort keys in the order the cases ended. sort_rows reads them but doesn't move them, so
  // after the sort entry i no longer belongs to row i.
  std::vector<opt::RowOrder> order;
};

// A derivative run's handle. It keeps no rows, so its results are in the JSON answer alone;
// request is filled by plan_derivatives and gets its thread count at the solve.
struct morvel_reactor_sensitivity : morvel_reactor_search_common {
  sens::Request request;
};

namespace {

using capi::json_number;
using capi::refuse;
using capi::threads_max;

// What a build without the optimiser says, and where a caller finds one.
std::string no_optimizer() {
  return std::string(opt::missing) +
         ".  An optimiser is in the Linux build: the package built there, or the Linux build's "
         "morvel-host optimize; sensitivity and sweep work here";
}

// --- JSON

std::string json_string(std::string_view s) {
  // Escapes what JSON forbids inside a string: the quote, the backslash and the control
  // characters. Other bytes go through unchanged, so UTF-8 text stays UTF-8.
  std::string j = "\"";
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 is -61 and would pass the test for less than 0x20
    // below, so UTF-8 letters would be escaped as control characters. The cast makes it 195.
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      j += '\\';
      j += ch;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      j += buf;
    } else {
      j += ch;
    }
  }
  return j + "\"";
}

std::string json_numbers(const std::vector<double> &v) {
  return "[" + text::joined(v, ", ", json_number) + "]";
}

// An object built key by key.
class Object {
public:
  // Escapes the key but puts json in as it is, so the value must be finished JSON: use string()
  // for plain text. A key added twice is written twice. Adding a = 1 and then b = 2 gives {"a": 1,
  // "b": 2}.
  Object &add(std::string_view key, const std::string &json) {
    // A size of 1 means that the text is still just the opening brace, so the first key gets no
    // comma before it.
    text_ += (text_.size() > 1 ? ", " : "") + json_string(key) + ": " + json;
    return *this;
  }
  Object &number(std::string_view key, double v) { return add(key, json_number(v)); }
  Object &whole(std::string_view key, std::size_t v) { return add(key, std::to_string(v)); }
  Object &truth(std::string_view key, bool v) { return add(key, v ? "true" : "false"); }
  Object &string(std::string_view key, std::string_view v) { return add(key, json_string(v)); }
  // Closes a copy and leaves text_ open, so more keys can still be added after a call.
  std::string done() const { return text_ + "}"; }

private:
  std::string text_ = "{";
};

// --- what both read

// The options as (key, text) pairs, each key one of known; false with s
// refused naming the first unknown key.
bool read_options(morvel_reactor_search_common &s, std::int64_t n, const char *const *keys,
                  const char *const *values, const std::vector<std::string> &known,
                  std::vector<std::pair<std::string, std::string>> &out) {
  for (std::int64_t i = 0; i < n; ++i) {
    // A null array or a null entry is read as an empty key, which neither list of known keys
    // holds, so it is refused below as unknown rather than dereferenced.
    std::string key = keys && keys[i] ? keys[i] : "";
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      refuse(s, key + ": unknown option; the options are " + text::joined(known, ", "));
      return false;
    }
    // Checked before the text is copied, since building a std::string from a null pointer is
    // undefined.
    if (!values || !values[i]) {
      refuse(s, key + ": no value given");
      return false;
    }
    // Both texts are copied into out, so the caller's arrays are no longer needed once the prepare
    // call returns.
    out.emplace_back(std::move(key), values[i]);
  }
  return true;
}

// The one text of a key that takes one, or none; false with s refused
// where it is given twice.
bool single(morvel_reactor_search_common &s,
            const std::vector<std::pair<std::string, std::string>> &options, std::string_view key,
            const std::string *&out) {
  // Stays null where the key isn't given, which is no refusal: the caller decides whether the key
  // may be missing.
  out = nullptr;
  for (const auto &[k, v] : options)
    if (k == key) {
      // out already points at the first text here and v is the second. seed=1 followed by seed=2
      // is refused with "seed 2: given twice (seed 1)".
      if (out) {
        refuse(s, std::string(key) + " " + v + ": given twice (" + std::string(key) + " " + *out +
                      ")");
        return false;
      }
      // Points into options, so that vector must neither grow nor go away while the result is in
      // use.
      out = &v;
    }
  return true;
}

// Reads and checks the base case (a study keeps no profile).
bool read_base(morvel_reactor_search_common &s, const char *text, const char *source) {
  // Puts the source's name before the message, as in "base.toml: ...", and nothing where the
  // source is null or empty.
  const std::string from = source && *source ? std::string(source) + ": " : std::string();
  std::string error;
  if (!text) {
    refuse(s, from + "no case text");
    return false;
  }
  const bool read = reactor::read_case(text, source ? source : "", s.base, error);
  // Set after the read, so that it overrides what the read left there, and before the check, so
  // that the check sees the case as it will run.
  s.base.keep_profiles = false;
  // Where the read failed the check is skipped, so error still holds the reader's own reason.
  if (!read || !reactor::check_case(s.base, error)) {
    refuse(s, from + error);
    return false;
  }
  return true;
}

// The reported times (at: T1,T2,..., none for the case's last output time)
// added to the base case's output times, by the case study's own reader.
bool read_times(morvel_reactor_search_common &s, const std::string *at) {
  // The reader gets the text and, apart from it, whether one was given: a null at and an empty
  // text both arrive as an empty string, and the flag tells them apart.
  study::Refusal refusal;
  if (study::reported_times(at ? *at : std::string(), at != nullptr, s.base, s.at, refusal))
    return true;
  refuse(s, "at " + refusal.text + ": " + refusal.why);
  return false;
}

// A handle of type H: its base case read, then plan(h) reads its options.
template <class H, class Plan>
H *prepare(const char *library_path, const char *case_path, const char *case_toml,
           const char *source, Plan plan) {
  // The lambda reads the base case first and stops at a refusal, so plan runs with a case that was
  // read and checked. The plans rely on this, as they read times and fields against h.base.
  return capi::prepare<H>(library_path, case_path, case_toml, source,
                          "the options could not be read: ",
                          [&](H &h, const char *text, const char *from) {
                            return read_base(h, text, from) && plan(h);
                          });
}

bool threads_ok(morvel_reactor_search_common &s, int threads) {
  // Tested while still a signed int. The solvers cast the count to unsigned, and a -1 let through
  // would become a huge number of threads.
  if (threads >= 1 && threads <= threads_max)
    return true;
  // The refusal changes the handle's status, so a later solve with a valid count no longer finds
  // it READY: the caller has to prepare a new handle.
  refuse(s, "threads=" + std::to_string(threads) + ": must be a whole number from 1 to " +
                std::to_string(threads_max));
  return false;
}

// --- the search

const std::vector<std::string> optimize_keys{"free",  "maximize", "minimize", "subject_to",
                                             "xtol",  "ftol",     "starts",   "seed",
                                             "algorithm", "parallel", "at"};

// This interface's name of each option of a search: its key.
std::string key_of(opt::Refusal::Item item) {
  using Item = opt::Refusal::Item;
  // Has no default label, so a compiler that warns about unhandled enumerators points here when an
  // item is added.
  switch (item) {
  case Item::free: return "free";
  case Item::xtol: return "xtol";
  case Item::maximize: return "maximize";
  case Item::minimize: return "minimize";
  case Item::subject_to: return "subject_to";
  case Item::ftol: return "ftol";
  case Item::seed: return "seed";
  case Item::starts: return "starts";
  case Item::parallel: return "parallel";
  case Item::algorithm: return "algorithm";
  // These two belong to no single key, so the refusal is named after the whole request,
  // "optimize".
  case Item::objective:
  case Item::none: break;
  }
  return "optimize";
}

// The options of a search by their keys, each that takes one text once.
bool search_request(morvel_reactor_optimize &s,
                    const std::vector<std::pair<std::string, std::string>> &options,
                    opt::Request &r, const std::string *&at) {
  // The keys that may come several times keep the order they were given in. The others are passed
  // over here and read by the loop below.
  for (const auto &[key, text] : options)
    if (key == "free")
      r.free.push_back(text);
    else if (key == "xtol")
      r.xtol.push_back(text);
    else if (key == "subject_to")
      r.subject_to.push_back(text);
  // Pairs each key that takes one text with the field it goes to. The braced list compiles just
  // while its pairs have one type, so a field of another type needs its own call of single.
  for (auto [key, to] : {std::pair{"maximize", &r.maximize}, std::pair{"minimize", &r.minimize},
                         std::pair{"ftol", &r.ftol}, std::pair{"starts", &r.starts},
                         std::pair{"seed", &r.seed}, std::pair{"algorithm", &r.algorithm},
                         std::pair{"parallel", &r.parallel}}) {
    const std::string *text = nullptr;
    if (!single(s, options, key, text))
      return false;
    // A key that isn't given leaves its field of r untouched, so the request's own default holds.
    if (text)
      *to = *text;
  }
  // Handed back apart from the request, because read_times needs it before the problem is read.
  return single(s, options, "at", at);
}

// The host's reading of a problem, in its order, the options named by
// their keys.
bool plan_search(morvel_reactor_optimize &s, std::int64_t n, const char *const *keys,
                 const char *const *values) {
  // Must stay alive until read_times has run: at points to a text inside it.
  std::vector<std::pair<std::string, std::string>> options;
  opt::Request r;
  const std::string *at = nullptr;
  // The order matters: search_request may assume known keys, and opt::read further down takes the
  // times that read_times has put in s.at. The first refusal ends the chain, so its message
  // stands.
  if (!read_options(s, n, keys, values, optimize_keys, options) ||
      !search_request(s, options, r, at) || !read_times(s, at))
    return false;
  opt::Refusal refusal;
  if (!opt::read(r, s.base, s.at, s.problem, refusal)) {
    // key_of is passed in so that the message names the option by its key in this interface.
    refuse(s, opt::words(refusal, key_of));
    return false;
  }
  s.problem.names = key_of;
  // Every case as a row: case, the free fields, status, the figures, the
  // start, its evaluation, the point's part.
  const std::vector<std::string> names = opt::row_names(s.problem);
  // These names and the values add_row pushes must agree in number and order. A column added in
  // one place has to be added in the other, or the caller reads figures under the wrong names.
  s.width = names.size();
  s.columns = text::joined(names, ",");
  return true;
}

// The codes of the status column: 0 ok, 1 stopped, 2 failed. A status other than the first two
// counts as failed.
double status_code(study::Status s) {
  return s == study::Status::ok ? 0 : s == study::Status::stopped ? 1 : 2;
}

// The words that go with status_code's number. A caller reads them as a C string, which would end
// at the first NUL, so the reason goes through capi::c_text.
std::string status_text(const study::Outcome &o) {
  switch (o.status) {
  case study::Status::ok: return "ok";
  case study::Status::stopped: return capi::c_text("stopped: " + o.reason);
  case study::Status::failed: break;
  }
  return capi::c_text("failed: " + o.reason);
}

// Called for one case at a time.
void add_row(morvel_reactor_optimize &s, const opt::Point &pt) {
  // Counts the rows before this one is added, so the first gets 1. The number is that of arrival,
  // and sort_rows replaces it.
  const std::size_t number = s.statuses.size() + 1;
  s.table.push_back(static_cast<double>(number));
  for (double v : pt.x)
    s.table.push_back(v);
  s.table.push_back(status_code(pt.outcome.status));
  // The best time's code goes in just before the figure at this position. With best = 3 the row
  // holds figures 0 to 2, the code, then figure 3 and the rest, one value more than figures has.
  const std::size_t best = study::best_time_position(s.problem.at);
  const std::vector<double> figures = study::figures_of(pt.outcome.result, s.problem.at);
  for (std::size_t j = 0; j < figures.size(); ++j) {
    if (j == best) // the best time's outcome as its code (morvel_reactor_best_time_text),
                   // none for a case that did not run to its end
      s.table.push_back(pt.outcome.status == study::Status::ok
                            ? static_cast<double>(pt.outcome.result.best.outcome)
                            : 0.0);
    s.table.push_back(figures[j]);
  }
  // A point outside the starts carries the marker none, which must not be counted up like an
  // index. It is written as 0, and the start with index 0 as 1.
  const bool none = pt.start == opt::Point::none;
  s.table.push_back(none ? 0.0 : static_cast<double>(pt.start + 1));
  s.table.push_back(none ? 0.0 : static_cast<double>(pt.iteration));
  // Keeps the point column's place in the row. Its text goes into points.
  s.table.push_back(0.0);
  s.statuses.push_back(status_text(pt.outcome));
  s.points.push_back(pt.role);
  // Pushed last, after the row's values and texts. An allocation that fails earlier leaves the
  // containers with different lengths, and solve_search then doesn't sort them.
  s.order.push_back(opt::row_order(pt));
}

// The rows in the search's order (the error estimate's, each start's
// evaluations, the check's, the sensitivities'), numbered so, whatever
// order the threads ended them in.
void sort_rows(morvel_reactor_optimize &s) {
  // The width is worked out from the table, so the table must hold whole rows: 36 doubles in 3
  // rows give 12. With no rows the test avoids a division by zero.
  const std::size_t n = s.statuses.size(), w = n ? s.table.size() / n : 0;
  // k[i] is the old row that goes to place i. Sorting these indices leaves the rows themselves in
  // place until they are copied once.
  std::vector<std::size_t> k(n);
  for (std::size_t i = 0; i < n; ++i)
    k[i] = i;
  // Stable, so rows with equal keys stay in the order in which they ended.
  std::stable_sort(k.begin(), k.end(),
                   [&](std::size_t a, std::size_t b) { return s.order[a] < s.order[b]; });
  // The rows go to new containers, since copying within the old table would overwrite rows that
  // are still to be read.
  std::vector<double> table(s.table.size());
  std::vector<std::string> statuses(n), points(n);
  for (std::size_t i = 0; i < n; ++i) {
    // With w = 12 and k = {2, 0, 1}, place 0 takes the old row 2, which is doubles 24 to 35.
    std::copy_n(s.table.begin() + static_cast<std::ptrdiff_t>(k[i] * w), w,
                table.begin() + static_cast<std::ptrdiff_t>(i * w));
    // The copied row still has its number of arrival in its first column, so that is replaced by
    // its new place, counted from 1.
    table[i * w] = static_cast<double>(i + 1);
    statuses[i] = std::move(s.statuses[k[i]]);
    points[i] = std::move(s.points[k[i]]);
  }
  s.table = std::move(table);
  s.statuses = std::move(statuses);
  s.points = std::move(points);
}

// The derivatives of figures by fields as JSON (a sensitivity's answer),
// after the keys the caller has put in j.
std::string derivatives_json(const std::vector<std::string> &figure_names,
                             const std::vector<const reactor::Field *> &fields,
                             const sens::Answer &a, unsigned threads, Object j = {}) {
  // Relies on parallel arrays: a.x and a.h go with fields, a.figures with figure_names, and
  // a.d[i][k] is figure i by field k. j is taken by value, so the caller's keys come first in the
  // object.
  std::string fs = "[";
  for (std::size_t k = 0; k < fields.size(); ++k) {
    Object o;
    o.string("field", fields[k]->name()).string("unit", fields[k]->bare_unit());
    o.number("value", a.x[k]).number("step", a.h[k]);
    fs += (k ? ", " : "") + o.done();
  }
  j.add("fields", fs + "]");
  Object figures;
  for (std::size_t i = 0; i < figure_names.size(); ++i)
    figures.number(figure_names[i], a.figures[i]);
  j.add("figures", figures.done());
  // One flat list, figure by figure: with 2 figures and 3 fields, the second figure's first field
  // is the fourth object.
  std::string d = "[";
  for (std::size_t i = 0; i < figure_names.size(); ++i)
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const sens::Derivative &v = a.d[i][k];
      Object o;
      o.string("figure", figure_names[i]).string("field", fields[k]->name());
      o.number("value", v.value).number("error", v.error);
      o.number("normalised", v.normalised).number("normalised_error", v.normalised_error);
      // Where the figure's slope jumps: its one-sided slopes, value NaN.
      o.add("kink", v.kink ? "true" : "false").number("left", v.left).number("right", v.right);
      // Two loop indices run here, so the comma is decided by whether the list already holds more
      // than its opening bracket.
      d += (d.size() > 1 ? ", " : "") + o.done();
    }
  j.add("derivatives", d + "]");
  std::string failures = "[";
  for (std::size_t k = 0; k < a.failures.size(); ++k)
    failures += (k ? ", " : "") + json_string(capi::c_text(a.failures[k]));
  j.add("failures", failures + "]");
  j.whole("runs", a.runs).whole("failed", a.failed).number("seconds", a.seconds);
  // Reports no more threads than there were runs, and at least 1: 16 threads for 9 runs give 9,
  // and 0 runs give 1.
  j.whole("threads", std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(a.runs))));
  return j.done();
}

// The sensitivities at the search's point, as a sensitivity's answer with
// the point's name ("optimum" or "best point"), the free fields that have
// none and why, and why the table is missing ("" where it is there); null
// where they were not made.
std::string sensitivities_answer(const opt::Problem &p, const opt::Answer &a) {
  const opt::Sensitivities &s = a.sensitivities;
  if (!s.made)
    return "null";
  Object head;
  head.string("at", a.verdict == opt::Verdict::optimum ? "optimum" : "best point");
  std::string refused = "[";
  for (std::size_t k = 0; k < s.refused.size(); ++k)
    refused += (k ? ", " : "") + json_string(capi::c_text(s.refused[k]));
  head.add("refused", refused + "]");
  head.string("error", capi::c_text(s.error));
  // The same keys are written with empty lists, so a reader can look them up without first asking
  // whether a table was made.
  if (!s.computed) {
    // No table: no derivative, and the fields the figures were to be
    // differentiated by.
    head.add("fields", "[]").add("figures", "{}").add("derivatives", "[]").add("failures", "[]");
    head.whole("runs", s.table.runs).whole("failed", s.table.failed);
    return head.number("seconds", s.table.seconds).whole("threads", 1).done();
  }
  return derivatives_json(s.figures, s.fields, s.table, p.threads, head);
}

// Called for a search that ended by itself, whether or not it found a point. What belongs to the
// point (a.x, a.bound, a.limit_values, a.limit_active) is read just where a.found holds.
std::string search_answer(const opt::Problem &p, const opt::Answer &a) {
  Object j;
  // Starts are counted from 0 in a and from 1 here, which leaves 0 for none. The rows' start
  // column counts the same way, so the two can be matched.
  j.truth("found", a.found).whole("start", a.found ? a.start + 1 : 0);
  j.truth("optimum", a.found && a.verdict == opt::Verdict::optimum);
  j.string("verdict", opt::verdict_words(a.verdict));
  j.truth("maximize", p.maximize).string("objective_name", p.objective_name);
  // NaN rather than 0 where no point was found, since 0 could be taken for a real objective.
  j.number("objective", a.found ? a.objective : std::numeric_limits<double>::quiet_NaN());
  std::string free = "[";
  for (std::size_t k = 0; k < p.free.size(); ++k) {
    const opt::Free &f = p.free[k];
    Object o;
    o.string("field", f.field->name()).string("unit", f.field->bare_unit());
    o.number("low", f.low).number("high", f.high).number("xtol", f.xtol);
    o.number("value", a.found ? a.x[k] : std::numeric_limits<double>::quiet_NaN());
    // The sign tells the side: negative for the lower bound, positive for the upper, 0 for
    // neither. a.found is tested first, so a.bound isn't indexed without a point.
    o.add("bound", !a.found || a.bound[k] == 0 ? "null"
                   : a.bound[k] < 0            ? "\"lower\""
                                               : "\"upper\"");
    free += (k ? ", " : "") + o.done();
  }
  j.add("free", free + "]");
  std::string limits = "[";
  for (std::size_t i = 0; i < p.limits.size(); ++i) {
    const opt::Limit &l = p.limits[i];
    Object o;
    o.string("text", l.text).string("figure", l.figure).truth("at_most", l.at_most);
    o.number("limit", l.value);
    o.number("value", a.found ? a.limit_values[i] : std::numeric_limits<double>::quiet_NaN());
    o.truth("active", a.found && a.limit_active[i]);
    limits += (i ? ", " : "") + o.done();
  }
  j.add("limits", limits + "]");
  if (a.found) {
    const std::vector<std::string> names = study::figure_names(p.at);
    Object figures;
    // Stops at the shorter of the two lists, so a name without a figure is left out rather than
    // read past the end.
    for (std::size_t i = 0; i < names.size() && i < a.figures.size(); ++i)
      figures.number(names[i], a.figures[i]);
    j.add("figures", figures.done());
    // The case at the best point, as the host's optimum.toml holds it.
    j.add("case", capi::case_json(opt::point_case(p, a.x)));
  } else {
    j.add("figures", "null");
    j.add("case", "null");
  }
  std::string starts = "[";
  for (std::size_t k = 0; k < a.starts.size(); ++k) {
    const opt::StartEnd &e = a.starts[k];
    Object o;
    o.add("from", json_numbers(e.x0)).add("to", json_numbers(e.x));
    o.number("objective", e.objective).truth("feasible", e.feasible);
    o.number("violation", e.violation).string("ended", e.ended);
    o.string("ended_why", e.ended_why);
    o.whole("evaluations", e.evaluations).whole("runs", e.runs);
    starts += (k ? ", " : "") + o.done();
  }
  j.add("starts", starts + "]");
  // least_violated indexes p.limits, so the list must not be empty. The finite test leaves the
  // object out where no violation could be measured.
  if (!a.found && !p.limits.empty() && std::isfinite(a.least_violation)) {
    Object o;
    o.string("limit", p.limits[a.least_violated].text);
    o.number("value", a.least_violation_value).number("share", a.least_violation);
    o.add("at", json_numbers(a.least_violation_x));
    j.add("least_violation", o.done());
  } else {
    j.add("least_violation", "null");
  }
  j.string("algorithm", p.algorithm).whole("threads", p.threads);
  // ftol is the tolerance in the answer, while ftol_given looks at the problem's own: a value of 0
  // there counts as not given.
  j.number("ftol", a.ftol).truth("ftol_given", p.ftol > 0).truth("ftol_raised", a.ftol_raised);
  j.number("error_estimate", a.error_estimate);
  j.whole("runs", a.runs).whole("failed", a.failed).number("seconds", a.seconds);
  j.add("sensitivities", sensitivities_answer(p, a));
  return j.done();
}

// Writes the point as "FIELD = value" pairs for a message. It goes up to the shorter of the two
// lists, so a short or empty x isn't read past its end.
std::string point_text(const opt::Problem &p, const std::vector<double> &x) {
  const auto value = [&](std::size_t j) {
    return p.free[j].field->name() + " = " + json_number(x[j]);
  };
  return text::joined(std::views::iota(std::size_t{0}, std::min(p.free.size(), x.size())), ", ",
                      value);
}

// Runs the search, then the sensitivities at its point, sorts the rows of both and last turns the
// outcome into a status, a message and perhaps an answer. Exceptions of the standard library
// become FAILED, since none may cross the C interface.
int solve_search(morvel_reactor_optimize &s, int threads) {
  if (s.status != MORVEL_REACTOR_READY)
    return s.status;
  if (!threads_ok(s, threads))
    return s.status;
  opt::Problem &p = s.problem;
  p.threads = static_cast<unsigned>(threads);
  // The report may be called from several threads, and add_row numbers a row by the size of
  // statuses and appends to shared vectors, so rows are added under this lock.
  std::mutex m;
  // Set under the lock by the report and read once the search has returned. It tells a stop for
  // lack of memory from a caller's cancel, as both raise s.cancel.
  bool out_of_memory = false;
  try {
    opt::Answer a;
    std::string error;
    const std::function<void(const opt::Point &)> report = [&](const opt::Point &pt) {
      const std::lock_guard<std::mutex> lock(m);
      // Caught here because the report may run on a worker thread, where an exception that gets
      // out of the thread's function ends the whole program.
      try {
        add_row(s, pt);
      } catch (const std::bad_alloc &) {
        out_of_memory = true;
        // Uses the caller's cancel flag to stop the search from starting further cases whose rows
        // could not be kept.
        s.cancel = true;
      }
    };
    const bool ran = opt::solve(p, s.exports, report, s.cancel, a, error);
    // Goes through the same report, so these cases become rows as well. It has to come before the
    // sort for them to get their places and numbers.
    if (ran && !out_of_memory)
      opt::sensitivities_at(p, s.exports, report, s.cancel, a);
    // Skipped after a failed allocation: the table may then end in a part of a row, and sort_rows
    // counts on whole ones.
    if (!out_of_memory)
      sort_rows(s);
    // Tested before the cancel, because the report has raised s.cancel itself in this case and the
    // search would otherwise pass for cancelled by the caller.
    if (out_of_memory) {
      s.status = MORVEL_REACTOR_FAILED;
      s.message = "out of memory for the rows of the search";
    } else if (!ran) {
      s.status = MORVEL_REACTOR_FAILED;
      s.message = capi::c_text(error);
    } else if (s.cancel.load()) {
      // Holds also for a cancel that arrives after the last case but before this test: the rows
      // are kept and no answer is made.
      s.status = MORVEL_REACTOR_CANCELLED;
      s.message = "interrupted after " + std::to_string(a.runs) + " runs";
    } else {
      s.status = MORVEL_REACTOR_DONE;
      s.answer = search_answer(p, a);
      // A search without a point that meets the limits is still DONE. Its answer has found false,
      // and the message says why.
      if (!a.found) {
        s.message = capi::c_text(opt::no_optimum(
            p, a.least_violation, a.least_violated, a.least_violation_value,
            a.least_violation_x, json_number,
            [](std::size_t, double v) { return json_number(v); }));
      } else if (a.verdict != opt::Verdict::optimum) {
        // A point was found but isn't confirmed as the optimum. The message names the other point,
        // then either why the neighbour could not be used (edge) or the objective it gives.
        s.message = capi::c_text(
            std::string(opt::verdict_words(a.verdict)) +
            (a.verdict == opt::Verdict::starts_disagree ? ": another start ends at "
                                                        : ": its neighbour at ") +
            point_text(p, a.neighbour_x) +
            (a.verdict == opt::Verdict::edge
                 ? ": " + a.neighbour_why
                 : " gives " + p.objective_name + " = " + json_number(a.neighbour_objective)));
      }
    }
  } catch (const std::bad_alloc &) {
    // This handler must come before the one for std::exception, from which std::bad_alloc derives,
    // or the shorter message would not be reached.
    s.status = MORVEL_REACTOR_FAILED;
    s.message = "out of memory for the search";
  } catch (const std::exception &e) {
    s.status = MORVEL_REACTOR_FAILED;
    s.message = capi::c_text(std::string("the search could not run: ") + e.what());
  }
  // An allocation can fail after the answer was stored, while the message is being built. Clearing
  // it keeps a FAILED handle from giving an answer.
  if (s.status == MORVEL_REACTOR_FAILED)
    s.answer.clear();
  return s.status;
}

// --- the sensitivities

const std::vector<std::string> sensitivity_keys{"of", "fields", "at", "step"};

// The host's reading of a request, in its order, the options named by
// their keys.
bool plan_derivatives(morvel_reactor_sensitivity &s, std::int64_t n, const char *const *keys,
                      const char *const *values) {
  std::vector<std::pair<std::string, std::string>> options;
  if (!read_options(s, n, keys, values, sensitivity_keys, options))
    return false;
  // Not initialised here: single sets its pointer to null first. Where the chain below stops early
  // some stay unset, but the function then returns without reading them.
  const std::string *of, *fields, *at, *step;
  if (!single(s, options, "of", of) || !single(s, options, "fields", fields) ||
      !single(s, options, "at", at) || !single(s, options, "step", step))
    return false;
  // These two have no default. Where both are missing the message speaks of "of", which is tested
  // first.
  if (!of || !fields) {
    refuse(s, std::string(!of ? "of" : "fields") + ": give the " +
                  (!of ? "figures differentiated, of FIGURE,..."
                       : "fields they are differentiated by, fields FIELD,..."));
    return false;
  }
  // The optional texts keep "not given" apart from a text that is given but empty.
  const sens::Texts texts{*of, *fields, at ? std::optional<std::string>(*at) : std::nullopt,
                          step ? std::optional<std::string>(*step) : std::nullopt};
  study::Refusal refusal;
  if (!sens::read_request(texts, s.base, s.request, refusal)) {
    using Item = study::Refusal::Item;
    // Turns the refused item into this interface's key. What is neither a figure, a field nor the
    // step is reported under "at".
    const char *key = refusal.item == Item::figure  ? "of"
                      : refusal.item == Item::field ? "fields"
                      : refusal.item == Item::step  ? "step"
                                                    : "at";
    // The brackets are needed: key is a plain pointer, and key + " " would add two pointers, which
    // doesn't compile.
    refuse(s, key + (" " + refusal.text) + ": " + refusal.why);
    return false;
  }
  // The times come out of read_request here, not out of read_times as in a search, so they are
  // copied to the shared field.
  s.at = s.request.at;
  return true;
}

// Writes the same keys as derivatives_json, which serves a search's answer. Change a key in both,
// or the two answers no longer have the same shape.
std::string derivatives_answer(const morvel_reactor_sensitivity &s, const sens::Answer &a,
                               unsigned threads) {
  const sens::Request &r = s.request;
  Object j;
  std::string fields = "[";
  for (std::size_t k = 0; k < r.fields.size(); ++k) {
    Object o;
    o.string("field", r.fields[k]->name()).string("unit", r.fields[k]->bare_unit());
    o.number("value", a.x[k]).number("step", a.h[k]);
    fields += (k ? ", " : "") + o.done();
  }
  j.add("fields", fields + "]");
  Object figures;
  for (std::size_t i = 0; i < s.request.figure_names.size(); ++i)
    figures.number(s.request.figure_names[i], a.figures[i]);
  j.add("figures", figures.done());
  std::string d = "[";
  for (std::size_t i = 0; i < s.request.figure_names.size(); ++i)
    for (std::size_t k = 0; k < r.fields.size(); ++k) {
      const sens::Derivative &v = a.d[i][k];
      Object o;
      o.string("figure", s.request.figure_names[i]).string("field", r.fields[k]->name());
      o.number("value", v.value).number("error", v.error);
      o.number("normalised", v.normalised).number("normalised_error", v.normalised_error);
      // Where the figure's slope jumps: its one-sided slopes, value NaN.
      o.add("kink", v.kink ? "true" : "false").number("left", v.left).number("right", v.right);
      d += (d.size() > 1 ? ", " : "") + o.done();
    }
  j.add("derivatives", d + "]");
  const auto failure = [](const std::string &f) { return json_string(capi::c_text(f)); };
  j.add("failures", "[" + text::joined(a.failures, ", ", failure) + "]");
  j.whole("runs", a.runs).whole("failed", a.failed).number("seconds", a.seconds);
  // The base case and four cases a field make 9 runs for 2 fields, so a call with 16 threads
  // reports 9 here.
  j.whole("threads", std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(a.runs))));
  return j.done();
}

// Follows solve_search's pattern without rows: a guard on the status, a check of the threads, the
// run, then status, message and answer. No report is passed, so no lock is needed here.
int solve_derivatives(morvel_reactor_sensitivity &s, int threads) {
  if (s.status != MORVEL_REACTOR_READY)
    return s.status;
  if (!threads_ok(s, threads))
    return s.status;
  try {
    sens::Request &r = s.request;
    r.threads = static_cast<unsigned>(threads);
    sens::Answer a;
    std::string error;
    const bool ran = sens::compute(r, s.exports, s.cancel, a, error);
    // The cancel is tested before ran, so a run that a cancel cut short is CANCELLED even where
    // compute returns false.
    if (s.cancel.load()) {
      s.status = MORVEL_REACTOR_CANCELLED;
      s.message = "interrupted after " + std::to_string(a.runs) + " runs";
    } else if (!ran) {
      s.status = MORVEL_REACTOR_FAILED;
      s.message = capi::c_text(error);
    } else {
      s.status = MORVEL_REACTOR_DONE;
      s.answer = derivatives_answer(s, a, r.threads);
      // Failed cases leave the handle DONE and are told in the message, which quotes the first and
      // adds "; ..." for more. front() needs at least one entry in failures whenever failed is
      // above 0.
      if (a.failed > 0)
        s.message = capi::c_text(std::to_string(a.failed) + " of " + std::to_string(a.runs) +
                                 " cases failed, the derivatives they serve are NaN: " +
                                 a.failures.front() +
                                 (a.failures.size() > 1 ? "; ..." : ""));
    }
  } catch (const std::bad_alloc &) {
    s.status = MORVEL_REACTOR_FAILED;
    s.message = "out of memory for the sensitivities";
  } catch (const std::exception &e) {
    s.status = MORVEL_REACTOR_FAILED;
    s.message = capi::c_text(std::string("the sensitivities could not run: ") + e.what());
  }
  // As in solve_search, an answer stored before a later step failed is dropped.
  if (s.status == MORVEL_REACTOR_FAILED)
    s.answer.clear();
  return s.status;
}

morvel_reactor_optimize *prepare_search(const char *library_path, const char *case_path,
                                        const char *case_toml, const char *source, int64_t n,
                                        const char *const *keys, const char *const *values) {
  if (!opt::available()) {
    // Said before anything is read: nothing here can run it.
    morvel_reactor_optimize *h = new (std::nothrow) morvel_reactor_optimize;
    if (h) {
      // Not READY, so a solve returns this status at once. The handle has no rows, its columns are
      // an empty text, and its table and answer are NULL.
      h->status = MORVEL_REACTOR_NO_OPTIMIZER;
      h->message = no_optimizer();
    }
    return h;
  }
  return prepare<morvel_reactor_optimize>(
      library_path, case_path, case_toml, source,
      [&](morvel_reactor_optimize &h) { return plan_search(h, n, keys, values); });
}

morvel_reactor_sensitivity *prepare_derivatives(const char *library_path, const char *case_path,
                                                const char *case_toml, const char *source,
                                                int64_t n, const char *const *keys,
                                                const char *const *values) {
  return prepare<morvel_reactor_sensitivity>(
      library_path, case_path, case_toml, source,
      [&](morvel_reactor_sensitivity &h) { return plan_derivatives(h, n, keys, values); });
}

} // namespace

extern "C" {

int morvel_reactor_optimizer_available(void) { return opt::available() ? 1 : 0; }

morvel_reactor_optimize *morvel_reactor_optimize_prepare(const char *library_path,
                                                         const char *case_toml,
                                                         const char *source, int64_t n,
                                                         const char *const *keys,
                                                         const char *const *values) {
  // The null path says that the case comes as text. The _file function passes a path and a null
  // text instead.
  return prepare_search(library_path, nullptr, case_toml, source, n, keys, values);
}

morvel_reactor_optimize *morvel_reactor_optimize_prepare_file(const char *library_path,
                                                              const char *case_path, int64_t n,
                                                              const char *const *keys,
                                                              const char *const *values) {
  // A null path is turned into an empty one, so the call still counts as one that reads a file and
  // doesn't look like the text form.
  return prepare_search(library_path, case_path ? case_path : "", nullptr, nullptr, n, keys,
                        values);
}

int morvel_reactor_optimize_solve(morvel_reactor_optimize *s, int threads) {
  // Needs its name: an unnamed temporary would be destroyed at the end of its own line, while this
  // object has to last until the solve returns.
  const capi::Solving solving(s->library_path);
  return solve_search(*s, threads);
}

// Sets the flag and returns without waiting for the solve to stop, so the handle must not be freed
// until that solve has returned.
void morvel_reactor_optimize_cancel(morvel_reactor_optimize *s) { s->cancel.store(true); }

int morvel_reactor_optimize_status(const morvel_reactor_optimize *s) { return s->status; }

const char *morvel_reactor_optimize_message(const morvel_reactor_optimize *s) {
  return s->message.c_str();
}

const char *morvel_reactor_optimize_answer(const morvel_reactor_optimize *s) {
  return s->answer.empty() ? nullptr : s->answer.c_str();
}

const char *morvel_reactor_optimize_columns(const morvel_reactor_optimize *s) {
  return s->columns.c_str();
}

int64_t morvel_reactor_optimize_rows(const morvel_reactor_optimize *s) {
  // Counted by the statuses, which get their entry after a row's values, so a row cut short isn't
  // counted.
  return static_cast<int64_t>(s->statuses.size());
}

const double *morvel_reactor_optimize_table(const morvel_reactor_optimize *s) {
  // data() of an empty vector need not be null, so the NULL promised for a table without rows is
  // given explicitly.
  return s->table.empty() ? nullptr : s->table.data();
}

const char *morvel_reactor_optimize_row_status(const morvel_reactor_optimize *s, int64_t row) {
  // The null that row_of gives for no such row is passed on as NULL. The text belongs to the
  // handle and goes with it.
  const std::string *text = capi::row_of(s->statuses, row);
  return text ? text->c_str() : nullptr;
}

const char *morvel_reactor_optimize_row_point(const morvel_reactor_optimize *s, int64_t row) {
  const std::string *text = capi::row_of(s->points, row);
  return text ? text->c_str() : nullptr;
}

// Ends the life of every pointer the handle has given out. Deleting a null pointer does nothing,
// so NULL may be passed here, unlike in the other functions.
void morvel_reactor_optimize_free(morvel_reactor_optimize *s) { delete s; }

morvel_reactor_sensitivity *morvel_reactor_sensitivity_prepare(const char *library_path,
                                                               const char *case_toml,
                                                               const char *source, int64_t n,
                                                               const char *const *keys,
                                                               const char *const *values) {
  return prepare_derivatives(library_path, nullptr, case_toml, source, n, keys, values);
}

morvel_reactor_sensitivity *morvel_reactor_sensitivity_prepare_file(const char *library_path,
                                                                    const char *case_path,
                                                                    int64_t n,
                                                                    const char *const *keys,
                                                                    const char *const *values) {
  return prepare_derivatives(library_path, case_path ? case_path : "", nullptr, nullptr, n, keys,
                             values);
}

int morvel_reactor_sensitivity_solve(morvel_reactor_sensitivity *s, int threads) {
  // Lasts until the solve returns, as in morvel_reactor_optimize_solve.
  const capi::Solving solving(s->library_path);
  return solve_derivatives(*s, threads);
}

void morvel_reactor_sensitivity_cancel(morvel_reactor_sensitivity *s) { s->cancel.store(true); }

int morvel_reactor_sensitivity_status(const morvel_reactor_sensitivity *s) { return s->status; }

const char *morvel_reactor_sensitivity_message(const morvel_reactor_sensitivity *s) {
  return s->message.c_str();
}

const char *morvel_reactor_sensitivity_answer(const morvel_reactor_sensitivity *s) {
  // NULL for a handle that isn't DONE: the answer is stored in that branch of solve_derivatives
  // and cleared again on failure.
  return s->answer.empty() ? nullptr : s->answer.c_str();
}

void morvel_reactor_sensitivity_free(morvel_reactor_sensitivity *s) { delete s; }

} // extern "C"
