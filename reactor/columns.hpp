// The columns of a reactor run's outlet table, each written once: its
// label in a printed table, its name in outlet.csv, how a table prints it,
// whether an error estimate compares it, and how it is computed from a
// snapshot.  The host's table, CSV, plot and error estimate and the C
// interface (capi/) all read this list; so with the profile columns for
// profiles.csv.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "reactor/cycle_ends.hpp"
#include "reactor/message_number.hpp"
#include "reactor/reactor.hpp"

namespace morvel::reactor {

// Which printed table shows a column: the outlet's figures at each output
// time, or what the run made from t = 0 to it ("over the run"); the time
// heads both.
enum class Table { both, outlet, run };

struct Column {
  std::string_view label; // table header
  std::string_view csv;   // outlet.csv header
  int width;              // table field width
  // printf format of a value in the table; null for a figure that may be
  // undefined (printed with six decimals, or n/a)
  const char *format;
  bool estimated; // compared by --error-estimate
  double (*of)(const Result &, const Snapshot &);
  Table table = Table::outlet;
  std::string_view about = {}; // what it is, with its unit, for --help
};

inline constexpr std::array<Column, 25> columns{{
    {"t/h", "t_h", 10, "%10.4g", false, [](const Result &, const Snapshot &s) { return s.t; },
     Table::both, "time on stream, h"},
    {"X(C4H8)", "conversion", 10, nullptr, true,
     [](const Result &r, const Snapshot &s) { return figures(r.inlet, s.outlet).conversion; },
     Table::outlet, "butene conversion at the outlet"},
    {"Y(C4H6)", "yield", 10, nullptr, true,
     [](const Result &r, const Snapshot &s) { return figures(r.inlet, s.outlet).yield; },
     Table::outlet, "butadiene yield at the outlet, per butene fed"},
    {"S(C4H6)", "selectivity", 10, nullptr, true,
     [](const Result &r, const Snapshot &s) { return figures(r.inlet, s.outlet).selectivity; },
     Table::outlet, "butadiene per butene converted at the outlet"},
    {"T_in/K", "T_in_K", 9, "%9.3f", false,
     [](const Result &, const Snapshot &s) { return s.T_in; }, Table::outlet,
     "inlet temperature, K (the inlet's course at t)"},
    {"T_out/K", "T_out_K", 9, "%9.3f", true,
     [](const Result &, const Snapshot &s) { return s.outlet.T; }, Table::outlet,
     "outlet temperature, K"},
    {"P_out/atm", "P_out_atm", 9, "%9.5f", true,
     [](const Result &, const Snapshot &s) { return s.outlet.P; }, Table::outlet,
     "outlet pressure, atm"},
    {"c_mean", "coke_mean", 11, "%11.4e", true,
     [](const Result &, const Snapshot &s) { return s.coke_mean; }, Table::outlet,
     "mean coke over the bed, kmol C/kg cat"},
    {"c_max", "coke_max", 11, "%11.4e", true,
     [](const Result &, const Snapshot &s) { return s.coke_max; }, Table::outlet,
     "largest coke of a cell, kmol C/kg cat"},
    {"C_bal_err", "carbon_balance_error", 10, "%10.1e", false,
     [](const Result &, const Snapshot &s) { return s.carbon_error; }, Table::outlet,
     "carbon in - out - the coking rate, over the coking rate"},
    {"H_out", "H_out_MJ_per_h", 10, "%10.5g", true,
     [](const Result &, const Snapshot &s) { return s.H_out; }, Table::outlet,
     "enthalpy flow out, MJ/h relative to 273.15 K"},
    // The bed's limits: its temperatures anywhere along it, and the coke
    // where it is highest.
    {"T_max/K", "T_bed_max_K", 9, "%9.3f", true,
     [](const Result &, const Snapshot &s) { return s.T_bed_max; }, Table::outlet,
     "highest gas temperature anywhere in the bed, K"},
    {"T_min/K", "T_bed_min_K", 9, "%9.3f", true,
     [](const Result &, const Snapshot &s) { return s.T_bed_min; }, Table::outlet,
     "lowest gas temperature anywhere in the bed, K"},
    {"c_peak", "coke_peak", 11, "%11.4e", true,
     [](const Result &, const Snapshot &s) { return s.coke_peak; }, Table::outlet,
     "coke where it is highest along the bed, from the cells' profile, kmol C/kg cat"},
    // Over the run: amounts from t = 0, kmol (the coke's in kmol and kg of
    // carbon), and the figures of the outlet taken over that time.
    {"C4H6/kmol", "butadiene_made_kmol", 11, "%11.5g", true,
     [](const Result &, const Snapshot &s) { return s.butadiene_made; }, Table::run,
     "butadiene made since t = 0, kmol"},
    {"C4H8/kmol", "butene_converted_kmol", 11, "%11.5g", true,
     [](const Result &, const Snapshot &s) { return s.butene_converted; }, Table::run,
     "butene converted since t = 0, kmol"},
    {"H2/kmol", "hydrogen_made_kmol", 11, "%11.5g", true,
     [](const Result &, const Snapshot &s) { return s.hydrogen_made; }, Table::run,
     "hydrogen made since t = 0, kmol"},
    {"coke/kmol", "coke_kmol_C", 11, "%11.5g", true,
     [](const Result &r, const Snapshot &s) { return r.grid.mass * s.coke_mean; }, Table::run,
     "coke on the catalyst, kmol C"},
    {"coke/kg", "coke_kg_C", 11, "%11.5g", true,
     [](const Result &r, const Snapshot &s) {
       return carbon_kg_per_kmol * r.grid.mass * s.coke_mean;
     },
     Table::run, "coke on the catalyst, kg C"},
    {"X_run", "conversion_cumulative", 10, nullptr, true,
     [](const Result &r, const Snapshot &s) { return run_figures(r, s).conversion; }, Table::run,
     "butene converted over butene fed since t = 0"},
    {"Y_run", "yield_cumulative", 10, nullptr, true,
     [](const Result &r, const Snapshot &s) { return run_figures(r, s).yield; }, Table::run,
     "butadiene made over butene fed since t = 0"},
    {"S_run", "selectivity_cumulative", 10, nullptr, true,
     [](const Result &r, const Snapshot &s) { return run_figures(r, s).selectivity; }, Table::run,
     "butadiene made per butene converted since t = 0"},
    {"cycle/kmol/h", "production_kmol_per_h", 12, "%12.6g", true, cycle_production, Table::run,
     "butadiene made per hour of a cycle, t on stream plus the regeneration, kmol/h"},
    // The bed's temperatures over the run.
    {"T_max_run/K", "T_bed_max_run_K", 11, "%11.3f", true,
     [](const Result &, const Snapshot &s) { return s.T_bed_max_run; }, Table::run,
     "highest gas temperature anywhere in the bed since t = 0, K"},
    {"T_min_run/K", "T_bed_min_run_K", 11, "%11.3f", true,
     [](const Result &, const Snapshot &s) { return s.T_bed_min_run; }, Table::run,
     "lowest gas temperature anywhere in the bed since t = 0, K"},
}};

// The figures at a cycle's end (CycleEnd), each once a run: their names
// where a front end lists them beside the columns (a case study's rows),
// NaN where the run holds no end.
struct EndFigure {
  std::string_view name;
  double (*of)(const CycleEnd &);
  std::string_view about;
};

inline constexpr std::array<EndFigure, 7> end_figures{{
    {"t_end_h", [](const CycleEnd &e) { return e.t; }, "time on stream at the cycle's end, h"},
    {"cycle_production_kmol_per_h", [](const CycleEnd &e) { return e.production; },
     "butadiene made per hour of the cycle that ends there, kmol/h"},
    {"end_yield_cumulative", [](const CycleEnd &e) { return e.yield; },
     "butadiene made over butene fed, over the cycle's time on stream"},
    {"end_selectivity_cumulative", [](const CycleEnd &e) { return e.selectivity; },
     "butadiene made per butene converted, over the cycle's time on stream"},
    {"end_coke_kg_C", [](const CycleEnd &e) { return carbon_kg_per_kmol * e.coke_kmol; },
     "coke to burn off at the cycle's end, kg C"},
    {"coke_peak_cycle", [](const CycleEnd &e) { return e.coke_peak; },
     "coke where it is highest along the bed at the cycle's end, its most over the cycle, "
     "kmol C/kg cat"},
    {"T_bed_max_cycle_K", [](const CycleEnd &e) { return e.T_bed_max; },
     "highest gas temperature anywhere in the bed over the cycle's time on stream, K"},
}};

// Whether a column means anything for a case: the cycle's production only
// for a case with a cycle.  (outlet.csv keeps every column, empty where
// undefined; the printed tables leave such a column out.)
inline bool applies(const Column &col, const Case &c) {
  return col.of != cycle_production || has_cycle(c);
}

// Whether a column is a figure of a case study's row: every outlet column
// but the time, for which the row's reported time stands.
inline bool row_figure(const Column &col) { return col.csv != "t_h"; }

// The column of that CSV name; its position in the list is its place in
// the table, the CSV and the plot's data.
constexpr int column_index(std::string_view csv) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].csv == csv)
      return static_cast<int>(i);
  return -1;
}

// The columns of profiles.csv: one row per node of each snapshot's profile.
struct ProfileColumn {
  std::string_view csv;
  double (*of)(const Snapshot &, const Node &);
};

inline constexpr std::array<ProfileColumn, 9> profile_columns{{
    {"t_h", [](const Snapshot &s, const Node &) { return s.t; }},
    {"W_kg", [](const Snapshot &, const Node &n) { return n.W; }},
    {"F1_kmol_per_h", [](const Snapshot &, const Node &n) { return n.gas.F[0]; }},
    {"F2_kmol_per_h", [](const Snapshot &, const Node &n) { return n.gas.F[1]; }},
    {"F3_kmol_per_h", [](const Snapshot &, const Node &n) { return n.gas.F[2]; }},
    {"F4_kmol_per_h", [](const Snapshot &, const Node &n) { return n.gas.F[3]; }},
    {"T_K", [](const Snapshot &, const Node &n) { return n.gas.T; }},
    {"P_atm", [](const Snapshot &, const Node &n) { return n.gas.P; }},
    {"coke", [](const Snapshot &, const Node &n) { return n.c; }},
}};

constexpr int profile_index(std::string_view csv) {
  for (std::size_t i = 0; i < profile_columns.size(); ++i)
    if (profile_columns[i].csv == csv)
      return static_cast<int>(i);
  return -1;
}

} // namespace morvel::reactor
