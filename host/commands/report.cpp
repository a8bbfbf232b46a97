/*
 * Prints a solved run as tables with closing lines, and writes the same run as two CSV files. The
 * printed tables and outlet.csv walk one shared column list, so a figure's label, width, format
 * and value come from a single entry; the tables filter that list by table and case, while the CSV
 * takes it whole. print_table drives the printed part and calls the best-time and cycle-end lines
 * itself. For the CSV files, csv_dir_ok goes before the solve and write_csv after it, and a NaN
 * stands for an undefined figure throughout the printing.
 */
#include "host/commands/report.hpp"

#include <cmath>
#include <filesystem>

#include "host/system/atomic_file.hpp"
#include "host/columns.hpp"
#include "host/format.hpp"
#include "host/system/paths.hpp"
#include "host/system/process.hpp"
#include "text/split.hpp"

namespace morvel::host {

namespace fs = std::filesystem;

namespace {

// Whether a column shows in the printed table `which`.
bool shown_in(const Column &col, reactor::Table which, const reactor::Case &c) {
  // A column marked both shows in the outlet table and in the table over the run; the case can
  // still rule it out through applies.
  return (col.table == which || col.table == reactor::Table::both) && reactor::applies(col, c);
}

// The header and one row per snapshot of a printed table; whether a figure
// was undefined.
bool print_rows(std::FILE *out, const Result &r, reactor::Table which, const reactor::Case &c) {
  bool first = true;
  for (const Column &col : columns)
    if (shown_in(col, which, c)) {
      // The same filter and the same width as in the rows below, or the labels would not stand
      // over their figures.
      std::fprintf(out, "%s%*s", first ? "" : " ", col.width, std::string(col.label).c_str());
      first = false;
    }
  std::fputc('\n', out);
  bool undefined = false;
  for (const Snapshot &s : r.snapshots) {
    first = true;
    for (const Column &col : columns) {
      if (!shown_in(col, which, c))
        continue;
      const double v = col.of(r, s);
      if (!first)
        std::fputc(' ', out);
      first = false;
      // A NaN must not reach the column's own format, which would print it as nan; the other
      // branch gives it words in a field of the same width.
      if (col.format && !std::isnan(v)) {
        // The column's format has to carry its own width, equal to col.width, because none is
        // passed here.
        std::fprintf(out, col.format, v);
      } else {
        // A column without a format comes here with ordinary numbers too, so only a NaN raises the
        // flag that makes print_table add its n/a note.
        undefined = undefined || std::isnan(v);
        std::fprintf(out, "%*s", col.width, format::figure(v).c_str());
      }
    }
    std::fputc('\n', out);
  }
  return undefined;
}

// A cumulative figure of a cycle, yield or selectivity: n/a where
// run_figures leaves it undefined.
std::string cumulative(double v) { return std::isnan(v) ? "n/a" : format::general(v); }

// Why a cycle's cumulative yield or selectivity is n/a, as a line after the
// one that shows them; none where both are numbers.
void print_undefined(std::FILE *out, const reactor::Case &c, double yield, double selectivity) {
  if (!std::isnan(yield) && !std::isnan(selectivity))
    return;
  // Without butene both figures are undefined for one reason, so it is given alone. The negated
  // test also takes a NaN flow as no butene.
  if (!(c.feed[1] > 0)) {
    std::fprintf(out, "n/a: undefined: the cumulative yield and selectivity without butene "
                      "in the feed\n");
    return;
  }
  std::string why;
  if (std::isnan(yield))
    why = "the cumulative yield where the butadiene made over the time on stream is " +
          format::general(reactor::figure_resolution) +
          " of the butadiene or the butene fed or less, which is rounding";
  // Both reasons can hold at once and are then joined by a semicolon. If only the selectivity is
  // NaN, the yield being a number, the line starts with this one.
  if (std::isnan(selectivity))
    why += (why.empty() ? "" : "; ") +
           std::string("the selectivity where the yield is n/a or no butene is converted");
  std::fprintf(out, "n/a: undefined: %s\n", why.c_str());
}

} // namespace

void print_best_time(std::FILE *out, const reactor::Case &c, const Result &r) {
  using format::general;
  const reactor::BestTime &b = r.best;
  // This return has to stay above the use of snapshots.back() below, which needs at least one
  // snapshot.
  if (b.outcome == reactor::BestTime::Outcome::not_sought) // (also: nothing reached)
    return;
  const std::string regeneration = "regeneration " + general(r.regeneration) + " h";
  // A run that ended early shows what it reached.
  const bool ended = r.snapshots.size() < c.times.size();
  // Fewer snapshots than output times marks a run that ended early; each outcome's wording then
  // speaks of the last time reached and not of the case's last time.
  const std::string before = ended ? " before the run ended" : "";
  const std::string last = general(r.snapshots.back().t);
  switch (b.outcome) {
  // Already returned above; it stays so that the switch names each outcome and needs no default.
  case reactor::BestTime::Outcome::not_sought: return;
  case reactor::BestTime::Outcome::found:
    std::fprintf(out,
                 "best time on stream%s: %s h (%s): butadiene %s kmol/h over the cycle, "
                 "cumulative yield %s, selectivity %s, coke to burn off %s kg C\n",
                 before.c_str(), general(b.t).c_str(), regeneration.c_str(),
                 general(b.production).c_str(), cumulative(b.yield).c_str(),
                 cumulative(b.selectivity).c_str(),
                 general(reactor::carbon_kg_per_kmol * b.coke_kmol).c_str());
    print_undefined(out, c, b.yield, b.selectivity);
    return;
  case reactor::BestTime::Outcome::still_rising:
    std::fprintf(out,
                 "no best time on stream %s (%s): the average production over a cycle still "
                 "rises at t = %s h%s\n",
                 ended ? "before the run ended" : "within the run", regeneration.c_str(),
                 last.c_str(),
                 ended ? ", the last time reached" : "; add later output times to run.times");
    return;
  case reactor::BestTime::Outcome::never_positive:
    std::fprintf(out,
                 "no best time on stream%s (%s): the butadiene made over a cycle never rises "
                 "above zero by t = %s h%s\n",
                 before.c_str(), regeneration.c_str(), last.c_str(),
                 ended ? ", the last time reached" : "");
    return;
  }
}

void print_cycle_end(std::FILE *out, const reactor::Case &c, const Result &r) {
  using format::general;
  const reactor::CycleEnd &e = r.end;
  if (!reactor::has_cycle(c))
    return;
  const std::string why = reactor::cycle_end_words(c, e);
  // The cycle did not end within the run. There is a line only if unreached_words has something to
  // say, and no production figures, as they belong to an end that was reached.
  if (e.by == reactor::CycleEnd::Reason::none) {
    const std::string unreached = reactor::unreached_words(c);
    if (!unreached.empty())
      std::fprintf(out, "the cycle ends %s: %s\n", why.c_str(), unreached.c_str());
    return;
  }
  std::fprintf(out,
               "the cycle ends at %s h, at %s: butadiene %s kmol/h over the cycle, cumulative "
               "yield %s, selectivity %s, coke to burn off %s kg C, the bed at most %s K\n",
               general(e.t).c_str(), why.c_str(), general(e.production).c_str(),
               cumulative(e.yield).c_str(), cumulative(e.selectivity).c_str(),
               general(reactor::carbon_kg_per_kmol * e.coke_kmol).c_str(),
               general(e.T_bed_max).c_str());
  print_undefined(out, c, e.yield, e.selectivity);
}

std::string inlet_T_text(const reactor::Case &c) {
  using format::general;
  // A held conversion is looked at first, so its text is used even when the case also has a
  // schedule.
  if (c.T_hold_max)
    return general(c.T_in) + " K at t = 0, raised to hold the conversion there, at most " +
           general(*c.T_hold_max) + " K";
  // With no points, or one, there is no change to describe, and T_in alone is the whole answer.
  if (c.T_schedule.size() < 2)
    return general(c.T_in) + " K";
  const reactor::InletPoint &last = c.T_schedule.back();
  return general(c.T_in) + " K at t = 0 to " + general(last.T) + " K at " + general(last.t) +
         " h, a course of " + std::to_string(c.T_schedule.size()) + " points";
}

void print_table(std::FILE *out, const reactor::Case &c, const Result &r) {
  using format::general;
  std::fprintf(out,
               "feed %s %s %s %s kmol/h (butadiene butene hydrogen nitrogen), "
               "%s, %s atm; %s kg catalyst, %s, %s; %lld coke cells\n",
               general(c.feed[0]).c_str(), general(c.feed[1]).c_str(),
               general(c.feed[2]).c_str(), general(c.feed[3]).c_str(), inlet_T_text(c).c_str(),
               general(c.P_in).c_str(), general(c.mass).c_str(),
               c.adiabatic ? "adiabatic" : "isothermal",
               c.pressure_drop ? "with pressure drop" : "no pressure drop",
               static_cast<long long>(c.cells));
  // The enthalpy flow follows the inlet temperature, so where that changes over the run the figure
  // is marked as the one at t = 0.
  std::fprintf(out, "enthalpy flow in %s MJ/h (relative to 273.15 K)%s\n\n",
               general(r.H_in).c_str(),
               c.T_schedule.size() > 1 || c.T_hold_max ? ", at t = 0" : "");
  const bool undefined = print_rows(out, r, reactor::Table::outlet, c);
  std::fprintf(out, "\nc in kmol C/kg cat; C_bal_err = (4 (F1 + F2) in - out - "
                    "integral of rc) / integral of rc; H_out in MJ/h\n");
  if (undefined)
    std::fprintf(out, "n/a: undefined: X, Y and S without butene in the feed; X or Y where "
                      "its flow changes by %s of the flow or of the butene fed or less, which "
                      "is rounding; S where X or Y is n/a or no butene is converted\n",
                 format::general(reactor::figure_resolution).c_str());
  // times must not be empty here. If the last output time is 0, no time on stream has passed, so
  // the table over the run and the best time are left out, while the cycle's end below is still
  // asked for.
  if (c.times.back() > 0) {
    std::fprintf(out, "\nover the run, from t = 0:\n");
    print_rows(out, r, reactor::Table::run, c);
    std::fprintf(out, "\nC4H6, H2: made; C4H8: converted; coke: on the catalyst, of carbon; "
                      "X_run, Y_run, S_run: the same figures over the time on stream (at t = 0 "
                      "the outlet's)%s\n",
                 reactor::has_cycle(c)
                     ? "; cycle: C4H6 made per hour of a cycle of t on stream and the "
                       "regeneration"
                     : "");
    print_best_time(out, c, r);
  }
  print_cycle_end(out, c, r);
  // A wall time of zero gives 0 calls/s and not a division by zero.
  std::fprintf(out, "export calls %llu, passes of the gas %llu, wall time %.3f s, %s calls/s\n",
               static_cast<unsigned long long>(r.calls),
               static_cast<unsigned long long>(r.passes), r.wall_seconds,
               general(r.wall_seconds > 0 ? static_cast<double>(r.calls) / r.wall_seconds : 0.0,
                       3)
                   .c_str());
}

CsvFiles csv_files(const std::string &dir) {
  return {path_text(native(dir) / "outlet.csv"), path_text(native(dir) / "profiles.csv")};
}

// created may hold directories even when this returns false, since the directory check can pass
// and a file be refused after it. The caller has to clean up in both cases.
bool csv_dir_ok(const std::string &dir, std::vector<fs::path> &created, std::string &error) {
  if (!output_dir_ok("--csv", dir, created, error))
    return false;
  const CsvFiles names = csv_files(dir);
  for (const std::string &name : {names.outlet, names.profiles}) {
    // An empty text from replace_refusal means the file may be replaced; anything else is the
    // reason shown to the user.
    const std::string why = replace_refusal(native(name));
    if (!why.empty()) {
      error = "--csv " + dir + ": " + name + ": " + why;
      return false;
    }
  }
  return true;
}

bool write_csv(const std::string &dir, const Result &r, std::string &error) {
  const fs::path path = native(dir);
  std::error_code ec;
  // A directory that already exists is no error here, so only a real failure to make it sets ec.
  fs::create_directories(path, ec);
  if (ec) {
    error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  // Ctrl-C waits until the temporary files are renamed or removed.
  const process::InterruptsHeld held;
  const CsvFiles names = csv_files(dir);
  AtomicFile outlet(path / "outlet.csv"), profiles(path / "profiles.csv");
  outlet.write(text::joined(columns, ",", &Column::csv) + "\n");
  // All columns are written, with no test of the case, so each run's outlet.csv has the same
  // header and one row per snapshot.
  for (const Snapshot &s : r.snapshots) {
    const auto value = [&](const Column &c) { return format::csv(c.of(r, s)); };
    outlet.write(text::joined(columns, ",", value) + "\n");
  }
  profiles.write(text::joined(profile_columns, ",", &ProfileColumn::csv) + "\n");
  // One row per node of each snapshot: 3 snapshots of 50 nodes give 150 rows under the header.
  for (const Snapshot &s : r.snapshots)
    for (const Node &n : s.profile) {
      const auto value = [&](const ProfileColumn &c) { return format::csv(c.of(s, n)); };
      profiles.write(text::joined(profile_columns, ",", value) + "\n");
    }
  // Both files whole before either replaces an earlier run's.
  std::error_code ignored;
  // Looked up before any rename, because after the first commit outlet.csv would exist in any case
  // and the message could no longer tell an earlier run's file from this one's.
  const bool earlier = fs::exists(native(names.outlet), ignored) ||
                       fs::exists(native(names.profiles), ignored);
  const std::string kept = earlier ? "; " + names.outlet + " and " + names.profiles +
                                         " were left as they were"
                                   : std::string("; no file was written");
  // The order matters: both temporary files are finished before the first rename, and the chain
  // stops at the first failure. Up to and including a failed outlet commit nothing has been
  // replaced, so kept is true of both files.
  if (!outlet.finish(error) || !profiles.finish(error) || !outlet.commit(error)) {
    error += kept;
    return false;
  }
  // The two renames are separate steps. If the second fails, outlet.csv is already new, so the
  // message tells the user that the pair is now mixed.
  if (!profiles.commit(error)) {
    error += "; " + names.outlet + " is this run's, " + names.profiles +
             " was left as it was";
    return false;
  }
  return true;
}

} // namespace morvel::host
