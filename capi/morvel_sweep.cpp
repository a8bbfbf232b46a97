// The case study of `morvel-host sweep` behind the C interface
// (morvel_reactor.h): the same base case, varied fields, Latin hypercube
// and reported times read from the same texts by the same code
// (reactor/study), so that a caller gets the host's rows and the host's
// messages.
// The cases run on threads of their own, each solve stopping after its
// pass of the gas once a cancel is asked for.  No exception leaves a
// function of this file.
#include "morvel_reactor.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loader/exports.hpp"
#include "reactor/case.hpp"
#include "reactor/reactor.hpp"
#include "reactor/study.hpp"

using namespace morvel;
namespace study = reactor::study;

namespace {

// A row: the case's number (from 1), its varied values, its status, the
// figures at each reported time, the export calls and its wall time.
struct Row {
  std::size_t index = 0; // in the design
  std::vector<double> values;
  std::string status;
};

} // namespace

struct morvel_reactor_sweep {
  int status = MORVEL_REACTOR_READY;
  std::string message;
  reactor::Case base;
  study::Design design;
  std::vector<double> at;
  std::string columns;
  loader::Library lib;
  loader::Exports exports;
  std::atomic<bool> cancel{false};
  std::vector<Row> rows; // in case order once solved
  std::vector<double> table;
  std::size_t stopped = 0, failed = 0;
};

namespace {

struct Cancelled {};

// The header of the host's sweep.csv.
std::string header(const study::Design &d, const std::vector<double> &at) {
  std::string h;
  for (const std::string &name : study::column_names(d, at))
    h.append(h.empty() ? "" : ",").append(name);
  return h;
}

void refuse(morvel_reactor_sweep &s, std::string message) {
  s.status = MORVEL_REACTOR_REFUSED;
  s.message = std::move(message);
}

// A refusal in the host's words, which the Python package rewords.
std::string host_words(const study::Refusal &r) {
  using Item = study::Refusal::Item;
  if (r.item == Item::request)
    return "sweep: " + r.why;
  if (r.item == Item::design_case)
    return "case " + std::to_string(r.index + 1) + " (" + r.text + "): " + r.why;
  const char *option = r.item == Item::vary     ? "--vary"
                       : r.item == Item::sample ? "--sample"
                       : r.item == Item::seed   ? "--seed"
                       : r.item == Item::at     ? "--at"
                                                : "--shard";
  return option + (r.text.empty() ? std::string() : " " + r.text) + ": " + r.why;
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
  if (!reactor::read_case(text, source ? source : "", s.base, error) ||
      !reactor::check_case(s.base, error)) {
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
    refuse(s, host_words(refusal));
    return false;
  }
  s.design = std::move(planned.design);
  s.at = std::move(planned.at);
  s.columns = header(s.design, s.at);
  return true;
}

bool open_library(morvel_reactor_sweep &s, const char *path) {
  if (loader::load_exports(s.lib, path ? path : "", s.exports, s.message))
    return true;
  s.status = MORVEL_REACTOR_NO_LIBRARY;
  return false;
}

// One case as the study runs it (study::run_one), its solve stopped after
// the pass under way once a cancel is asked for.
Row run_case(const morvel_reactor_sweep &s, std::size_t i) {
  reactor::Case c = study::case_at(s.base, s.design, i);
  c.keep_profiles = false;
  reactor::Result res;
  std::string reason;
  const reactor::Progress stop_if_cancelled = [&s](double, double) {
    if (s.cancel.load(std::memory_order_relaxed))
      throw Cancelled{};
  };
  Row row;
  row.index = i;
  try {
    row.status = run_reactor(c, s.exports, res, reason, stop_if_cancelled) ? "ok"
                 : res.stopped ? "stopped: " + reason
                               : "failed: " + reason;
  } catch (const Cancelled &) {
    throw;
  } catch (const std::bad_alloc &) {
    throw;
  } catch (const std::exception &e) {
    row.status = std::string("failed: ") + e.what();
  }
  row.values.push_back(static_cast<double>(i + 1));
  for (double v : s.design.point(i))
    row.values.push_back(v);
  row.values.push_back(row.status == "ok" ? 0 : row.status.starts_with("stopped") ? 1 : 2);
  for (double v : study::figures_of(res, s.at))
    row.values.push_back(v);
  return row;
}

} // namespace

extern "C" {

const char *morvel_reactor_fields(void) {
  static const std::string text = [] {
    std::string t;
    for (const reactor::Field &f : reactor::fields())
      t.append(t.empty() ? "" : ",").append(f.name());
    return t;
  }();
  return text.c_str();
}

morvel_reactor_sweep *morvel_reactor_sweep_prepare(const char *library_path,
                                                   const char *case_toml, const char *source,
                                                   int64_t n_vary, const char *const *vary,
                                                   const char *sample, const char *seed,
                                                   const char *at) {
  morvel_reactor_sweep *s = nullptr;
  try {
    s = new morvel_reactor_sweep;
    if (plan(*s, case_toml, source, n_vary, vary, sample, seed, at))
      open_library(*s, library_path);
    return s;
  } catch (const std::bad_alloc &) {
    delete s;
    return nullptr;
  } catch (const std::exception &e) {
    if (!s)
      return nullptr;
    refuse(*s, std::string("the sweep could not be planned: ") + e.what());
    return s;
  }
}

int64_t morvel_reactor_sweep_cases(const morvel_reactor_sweep *s) {
  return static_cast<int64_t>(s->design.count);
}

const char *morvel_reactor_sweep_columns(const morvel_reactor_sweep *s) {
  return s->columns.c_str();
}

int morvel_reactor_sweep_solve(morvel_reactor_sweep *s, int threads) {
  if (s->status != MORVEL_REACTOR_READY)
    return s->status;
  const std::size_t count = s->design.count;
  std::atomic<std::size_t> next{0};
  std::mutex m;
  bool out_of_memory = false;
  auto work = [&] {
    for (;;) {
      if (s->cancel.load())
        return;
      const std::size_t i = next.fetch_add(1);
      if (i >= count)
        return;
      try {
        Row row = run_case(*s, i);
        const std::lock_guard<std::mutex> lock(m);
        s->rows.push_back(std::move(row));
      } catch (const Cancelled &) {
        return; // the case under way is not a row
      } catch (const std::bad_alloc &) {
        const std::lock_guard<std::mutex> lock(m);
        out_of_memory = true;
        s->cancel = true;
        return;
      }
    }
  };
  const std::size_t n =
      std::max<std::size_t>(1, std::min<std::size_t>(threads > 0 ? threads : 1, count));
  std::vector<std::thread> pool;
  try {
    for (std::size_t i = 1; i < n; ++i)
      pool.emplace_back(work);
  } catch (const std::exception &) {
    // Fewer threads than asked for: those started, and this one, do the work.
  }
  work();
  for (std::thread &t : pool)
    t.join();
  try {
    std::sort(s->rows.begin(), s->rows.end(),
              [](const Row &a, const Row &b) { return a.index < b.index; });
    for (const Row &r : s->rows) {
      s->table.insert(s->table.end(), r.values.begin(), r.values.end());
      s->stopped += r.status.starts_with("stopped");
      s->failed += r.status.starts_with("failed");
    }
  } catch (const std::bad_alloc &) {
    out_of_memory = true;
  }
  if (out_of_memory) {
    s->rows.clear();
    s->table.clear();
    s->status = MORVEL_REACTOR_FAILED;
    s->message = "out of memory for the rows of the sweep";
  } else if (s->cancel.load() && s->rows.size() < count) {
    s->status = MORVEL_REACTOR_CANCELLED;
    s->message = "interrupted: " + std::to_string(count - s->rows.size()) +
                 " cases were not run";
  } else {
    s->status = MORVEL_REACTOR_DONE;
    if (s->stopped + s->failed > 0)
      s->message = std::to_string(s->stopped) + " cases stopped short and " +
                   std::to_string(s->failed) + " failed: their rows say why";
  }
  return s->status;
}

void morvel_reactor_sweep_cancel(morvel_reactor_sweep *s) { s->cancel.store(true); }

int morvel_reactor_sweep_status(const morvel_reactor_sweep *s) { return s->status; }

const char *morvel_reactor_sweep_message(const morvel_reactor_sweep *s) {
  return s->message.c_str();
}

int64_t morvel_reactor_sweep_rows(const morvel_reactor_sweep *s) {
  return static_cast<int64_t>(s->rows.size());
}

const double *morvel_reactor_sweep_table(const morvel_reactor_sweep *s) {
  return s->table.empty() ? nullptr : s->table.data();
}

const char *morvel_reactor_sweep_row_status(const morvel_reactor_sweep *s, int64_t row) {
  if (row < 0 || static_cast<std::size_t>(row) >= s->rows.size())
    return nullptr;
  return s->rows[static_cast<std::size_t>(row)].status.c_str();
}

void morvel_reactor_sweep_free(morvel_reactor_sweep *s) { delete s; }

} // extern "C"
