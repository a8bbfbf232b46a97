// The case study of `morvel-host sweep` behind the C interface
// (morvel_reactor.h): the base case, varied fields, Latin hypercube and
// reported times read from the same texts by the same code, and the cases
// run by the same runner (study/study), so that a caller gets the host's
// rows; a refusal is worded here, naming each argument by its name in this
// interface (vary, sample, seed, at).  A cancel interrupts: no further case
// starts, and those under way end after their pass of the gas, without a
// row.  No exception leaves a function of this file.
#include "morvel_reactor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "capi/entry.hpp"
#include "loader/exports.hpp"
#include "reactor/case.hpp"
#include "study/cores.hpp"
#include "reactor/reactor.hpp"
#include "study/study.hpp"
#include "text/split.hpp"

using namespace morvel;
namespace study = reactor::study;

struct morvel_reactor_sweep {
  int status = MORVEL_REACTOR_READY;
  std::string message;
  reactor::Case base;
  study::Design design;
  std::vector<double> at;
  std::string columns;
  std::size_t width = 0; // columns in a row
  loader::Library lib;
  loader::Exports exports;
  std::string library_path; // as given, for what is said if it ends the process
  std::atomic<bool> cancel{false};
  // The rows run, in case order: their values (unless they went to the
  // caller's memory) and the host's status of each.
  std::vector<double> table;
  std::vector<std::string> statuses;
  std::vector<reactor::BestTime::Outcome> best_times; // each row's best time's outcome
};

namespace {

using capi::refuse;
using capi::threads_max;

// A refusal in this interface's words: the argument at fault by its name
// and its text as given, then why.
std::string words(const study::Refusal &r) {
  using Item = study::Refusal::Item;
  const auto name = [](Item item) -> std::string {
    return item == Item::vary     ? "vary"
           : item == Item::sample ? "sample"
           : item == Item::seed   ? "seed"
           : item == Item::at     ? "at"
                                  : "shard";
  };
  if (r.item == Item::request)
    return "vary: give at least one field to vary, FIELD=VALUES";
  const std::string why = r.why + (r.with ? name(*r.with) + r.after : std::string());
  if (r.item == Item::design_case)
    return "case " + std::to_string(r.index + 1) + " (" + r.text + "): " + why;
  return name(r.item) + (r.text.empty() ? std::string() : " " + r.text) + ": " + why;
}

// The host's plan of a sweep, in its order: the base case, the varied
// fields, the design, the times, every case checked.
bool plan(morvel_reactor_sweep &s, const char *text, const char *source, std::int64_t n,
          const char *const *vary, const char *sample, const char *seed, const char *at) {
  const std::string from = source && *source ? std::string(source) + ": " : std::string();
  std::string error;
  if (!text) {
    refuse(s, from + "no case text");
    return false;
  }
  // A study keeps no profile, whatever its cases' cells and times.
  const bool read = reactor::read_case(text, source ? source : "", s.base, error);
  s.base.keep_profiles = false;
  if (!read || !reactor::check_case(s.base, error)) {
    refuse(s, from + error);
    return false;
  }
  study::Request request;
  for (std::int64_t i = 0; i < n; ++i)
    request.vary.emplace_back(vary[i] ? vary[i] : "");
  request.has_sample = sample != nullptr;
  request.has_seed = seed != nullptr;
  request.has_at = at != nullptr;
  request.sample = sample ? sample : "";
  request.seed = seed ? seed : "";
  request.at = at ? at : "";
  study::Study planned;
  study::Refusal refusal;
  if (!study::prepare(request, s.base, planned, refusal)) {
    refuse(s, words(refusal));
    return false;
  }
  s.design = std::move(planned.design);
  s.at = std::move(planned.at);
  const std::vector<std::string> names = study::column_names(s.design, s.at);
  s.width = names.size();
  s.columns = text::joined(names, ",");
  return true;
}

morvel_reactor_sweep *prepare(const char *library_path, const char *case_path,
                              const char *case_toml, const char *source, int64_t n_vary,
                              const char *const *vary, const char *sample, const char *seed,
                              const char *at) {
  return capi::prepare<morvel_reactor_sweep>(
      library_path, case_path, case_toml, source, "the sweep could not be planned: ",
      [&](morvel_reactor_sweep &s, const char *text, const char *from) {
        return plan(s, text, from, n_vary, vary, sample, seed, at);
      });
}

// Where each row goes: the caller's memory, or the handle's table.
struct Destination {
  char *rows = nullptr;
  std::int64_t row_bytes = 0;
  const std::int64_t *offsets = nullptr;
  const int *kinds = nullptr;
};

// The row of a case as the host writes it to sweep.csv: the case's number
// (from 1), its varied values, its status (0 ok, 1 stopped, 2 failed),
// the figures at each reported time, the export calls and its wall time.
void put_row(morvel_reactor_sweep &s, const study::Outcome &o, const Destination &to,
             std::vector<double> &row) {
  row.clear();
  row.push_back(static_cast<double>(o.index + 1));
  for (double v : s.design.point(o.index))
    row.push_back(v);
  row.push_back(o.status == study::Status::ok        ? 0
                : o.status == study::Status::stopped ? 1
                                                     : 2);
  const std::size_t best = study::best_time_position(s.at);
  const std::vector<double> figures = study::figures_of(o.result, s.at);
  for (std::size_t j = 0; j < figures.size(); ++j) {
    if (j == best) // the best time's outcome, as a code: its words come by row; none
                   // for a case that did not run to its end, as sweep.csv has it
      row.push_back(o.status == study::Status::ok ? static_cast<double>(o.result.best.outcome)
                                                   : 0.0);
    row.push_back(figures[j]);
  }
  if (!to.rows) {
    std::copy(row.begin(), row.end(), s.table.begin() + o.index * s.width);
    return;
  }
  char *base = to.rows + static_cast<std::int64_t>(o.index) * to.row_bytes;
  for (std::size_t j = 0; j < s.width; ++j) {
    char *at = base + to.offsets[j];
    if (to.kinds[j] == MORVEL_REACTOR_COLUMN_DOUBLE) {
      std::memcpy(at, &row[j], sizeof(double));
    } else if (to.kinds[j] == MORVEL_REACTOR_COLUMN_INT64) {
      const auto v = static_cast<std::int64_t>(row[j]);
      std::memcpy(at, &v, sizeof v);
    }
  }
}

int solve(morvel_reactor_sweep &s, int threads, const Destination &to) {
  if (s.status != MORVEL_REACTOR_READY)
    return s.status;
  if (threads < 1 || threads > threads_max) {
    refuse(s, "threads=" + std::to_string(threads) + ": must be a whole number from 1 to " +
                  std::to_string(threads_max));
    return s.status;
  }
  const std::size_t count = s.design.count;
  bool out_of_memory = false;
  std::size_t stopped = 0, failed = 0, ran = 0;
  std::vector<char> done;
  try {
    s.statuses.assign(count, std::string());
    s.best_times.assign(count, reactor::BestTime::Outcome::not_sought);
    done.assign(count, 0);
    if (!to.rows)
      s.table.assign(count * s.width, 0.0);
    std::vector<double> row;
    row.reserve(s.width);
    // Called for one case at a time: nothing here races.
    const auto each = [&](study::Outcome &&o) {
      try {
        put_row(s, o, to, row);
        s.best_times[o.index] = o.status == study::Status::ok
                                    ? o.result.best.outcome
                                    : reactor::BestTime::Outcome::not_sought;
        std::string &status = s.statuses[o.index];
        switch (o.status) {
        case study::Status::ok: status = "ok"; break;
        case study::Status::stopped:
          status = capi::c_text("stopped: " + o.reason);
          ++stopped;
          break;
        case study::Status::failed:
          status = capi::c_text("failed: " + o.reason);
          ++failed;
          break;
        }
        done[o.index] = 1;
      } catch (const std::bad_alloc &) {
        out_of_memory = true;
        s.cancel = true;
      }
    };
    ran = study::run(s.base, s.design, study::every_case(count), s.exports, static_cast<unsigned>(threads),
                     study::Cancel(s.cancel, true), each);
  } catch (const std::bad_alloc &) {
    out_of_memory = true;
  } catch (const std::exception &e) {
    s.table.clear();
    s.statuses.clear();
    s.status = MORVEL_REACTOR_FAILED;
    s.message = capi::c_text(std::string("the sweep could not run: ") + e.what());
    return s.status;
  }
  if (out_of_memory) {
    s.table.clear();
    s.statuses.clear();
    s.status = MORVEL_REACTOR_FAILED;
    s.message = "out of memory for the rows of the sweep";
    return s.status;
  }
  if (ran < count) {
    // The rows of the cases that ran, in case order, and nothing else.
    std::size_t k = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!done[i])
        continue;
      if (k != i) {
        if (!to.rows)
          std::copy_n(s.table.begin() + i * s.width, s.width, s.table.begin() + k * s.width);
        s.statuses[k] = std::move(s.statuses[i]);
        s.best_times[k] = s.best_times[i];
      }
      ++k;
    }
    s.statuses.resize(k);
    s.best_times.resize(k);
    if (!to.rows)
      s.table.resize(k * s.width);
    s.status = MORVEL_REACTOR_CANCELLED;
    s.message = "interrupted: " + std::to_string(count - ran) + " cases were not run";
    return s.status;
  }
  s.status = MORVEL_REACTOR_DONE;
  if (stopped + failed > 0)
    s.message = std::to_string(stopped) + " cases stopped short and " + std::to_string(failed) +
                " failed: their rows say why";
  return s.status;
}

} // namespace

extern "C" {

const char *morvel_reactor_fields(void) {
  static const std::string text = [] {
    return text::joined(reactor::fields(), ",", &reactor::Field::name);
  }();
  return text.c_str();
}

int morvel_reactor_usable_cores(void) {
  return static_cast<int>(std::min<unsigned>(reactor::usable_cores(), threads_max));
}

morvel_reactor_sweep *morvel_reactor_sweep_prepare(const char *library_path,
                                                   const char *case_toml, const char *source,
                                                   int64_t n_vary, const char *const *vary,
                                                   const char *sample, const char *seed,
                                                   const char *at) {
  return prepare(library_path, nullptr, case_toml, source, n_vary, vary, sample, seed, at);
}

morvel_reactor_sweep *morvel_reactor_sweep_prepare_file(const char *library_path,
                                                        const char *case_path, int64_t n_vary,
                                                        const char *const *vary,
                                                        const char *sample, const char *seed,
                                                        const char *at) {
  return prepare(library_path, case_path ? case_path : "", nullptr, nullptr, n_vary, vary,
                 sample, seed, at);
}

int64_t morvel_reactor_sweep_cases(const morvel_reactor_sweep *s) {
  return static_cast<int64_t>(s->design.count);
}

const char *morvel_reactor_sweep_columns(const morvel_reactor_sweep *s) {
  return s->columns.c_str();
}

int morvel_reactor_sweep_solve(morvel_reactor_sweep *s, int threads) {
  const capi::Solving solving(s->library_path);
  return solve(*s, threads, Destination{});
}

int morvel_reactor_sweep_solve_into(morvel_reactor_sweep *s, int threads, void *rows,
                                    int64_t row_bytes, const int64_t *offsets,
                                    const int *kinds) {
  if (s->status == MORVEL_REACTOR_READY && (!rows || !offsets || !kinds)) {
    refuse(*s, "no memory given for the rows");
    return s->status;
  }
  const capi::Solving solving(s->library_path);
  return solve(*s, threads, Destination{static_cast<char *>(rows), row_bytes, offsets, kinds});
}

void morvel_reactor_sweep_cancel(morvel_reactor_sweep *s) { s->cancel.store(true); }

int morvel_reactor_sweep_status(const morvel_reactor_sweep *s) { return s->status; }

const char *morvel_reactor_sweep_message(const morvel_reactor_sweep *s) {
  return s->message.c_str();
}

int64_t morvel_reactor_sweep_rows(const morvel_reactor_sweep *s) {
  return static_cast<int64_t>(s->statuses.size());
}

const double *morvel_reactor_sweep_table(const morvel_reactor_sweep *s) {
  return s->table.empty() ? nullptr : s->table.data();
}

const char *morvel_reactor_sweep_row_status(const morvel_reactor_sweep *s, int64_t row) {
  const std::string *text = capi::row_of(s->statuses, row);
  return text ? text->c_str() : nullptr;
}

const char *morvel_reactor_best_time_text(int code) {
  if (code < 0 || code > static_cast<int>(reactor::BestTime::Outcome::never_positive))
    return nullptr;
  return study::best_time_text(static_cast<reactor::BestTime::Outcome>(code)).data();
}

const char *morvel_reactor_sweep_row_best_time(const morvel_reactor_sweep *s, int64_t row) {
  const reactor::BestTime::Outcome *o = capi::row_of(s->best_times, row);
  // best_time_text's words are literals: a lasting NUL-terminated text.
  return o ? study::best_time_text(*o).data() : nullptr;
}

void morvel_reactor_sweep_free(morvel_reactor_sweep *s) { delete s; }

} // extern "C"
