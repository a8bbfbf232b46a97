// A fixed-bed case: feed, inlet, bed, output times and solver settings.
// Units: flows kmol/h, T K, P atm, mass kg, lengths m, density kg/m3, t h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::reactor {

// The temperatures in which the results mean something: the range of the
// component heat-capacity correlations (above about 2290 K nitrogen's turns
// negative).
inline constexpr double T_min = 273.15, T_max = 1500.0; // K

// Tolerances that can still give an answer, and the finest worth asking.
inline constexpr double rtol_min = 1e-13, rtol_max = 1e-3;
// An absolute tolerance is a size below which a value counts as zero.  The
// flows' is by default a share of the total feed, and at most 1e-8 of it:
// looser, the flows that run out in a bed are followed so coarsely that
// their coking rates turn to noise, and the coke's step in time chases it
// (a share of 1e-3 cost a 5 atm bed 200 times the calls).  The coke's is
// at most a millionth of a coke content.
inline constexpr double atol_min = 1e-30;
inline constexpr double bed_atol_feed_share = 1e-10, bed_atol_feed_share_max = 1e-8;
inline constexpr double time_atol_max = 1e-6;

// Coke cells along the bed.
inline constexpr std::int64_t cells_max = 100000;

// The least gap between two output times, h.
inline constexpr double min_time_step = 1e-9;

// The longest time on stream, h: over a million years, when a bed is long
// spent (the default case's converts 6e-13 of its butene by then, below
// the figures' resolution; a century is 1e6 h).  Past it nothing in the
// bed moves while the integration in time still pays for each factor of e
// in t, and near 1e300 h its steps are lost in the rounding of the time.
inline constexpr double time_max = 1e10;

// The shortest regeneration, h: the time integration's resolution, the
// least gap between two output times.  The best time on stream of a cycle
// lies where B'(t) (t + regeneration) - B(t), two terms of the size of B,
// changes sign; for a regeneration far shorter than the time on stream the
// two cancel to the regeneration's share of B, which the integration in
// time resolves to its relative tolerance only.  With a butadiene-free
// feed, whose best time shrinks as the square root of the regeneration,
// the answer turns to noise below about 1e-18 h, and follows that law
// from 1e-9 h down to there.  No regeneration is so quick.
inline constexpr double regeneration_min = min_time_step;

// How the bed is integrated.  automatic: the gas on an explicit
// Runge-Kutta pair, a stiff cell redone on an implicit method, the coke in
// time on the explicit pair; explicit: the same without the implicit
// fallback, for comparison.
enum class Solver { automatic, explicit_rk };

// The lightest bed that is not empty, kg.  The integration along W takes
// steps of the order of a cell's mass and squares them in its first-step
// estimate; far below this a step underflows.  A bed this light leaves the
// flows unchanged in double precision anyway.
inline constexpr double mass_min = 1e-100;

// A point of the inlet temperature's course over time on stream.
struct InletPoint {
  double t; // h on stream
  double T; // K
};

// The most points a course may have.  Each point where the course turns is
// one the time integration stops at and starts its step afresh from, a few
// passes of the gas each; a run takes some hundreds of steps, and past a
// thousand points the stops would cost more than the run they describe.
inline constexpr std::size_t schedule_points_max = 1000;

struct Case {
  std::array<double, 4> feed{0.1, 3.0, 0.1, 6.8}; // butadiene, butene, H2, N2
  // The inlet temperature: T_in throughout, or where T_schedule has points
  // their course, linear between them and constant after the last, the
  // first at t = 0 with T_in its temperature.
  double T_in = 900.0;
  std::vector<InletPoint> T_schedule;
  // The time of a point of the course that was set (a field inlet.T@t) and
  // that the course does not have; check_case refuses it.
  std::optional<double> T_point_missing;
  // An inlet held to a conversion: from T_in at t = 0 the inlet is raised
  // as the catalyst cokes so that the outlet's conversion of butene stays
  // at its value at t = 0, never above T_hold_max, K.  none: not held.
  std::optional<double> T_hold_max;
  // A field of the hold (inlet.T.start, inlet.T.max) was set on a case
  // whose inlet is not held; check_case refuses it.
  bool T_hold_missing = false;
  double P_in = 1.2;
  double mass = 2.0;           // catalyst, kg
  double area = 0.05;          // bed cross-section, m2
  double particle_diameter = 0.003; // m
  double void_fraction = 0.4;
  double bulk_density = 800.0; // kg/m3
  bool adiabatic = true;
  bool pressure_drop = true;
  std::vector<double> times{0, 1e-4, 3e-4, 1e-3, 3e-3, 0.01, 0.03, 0.1, 0.3, 1};
  // Hours a cycle spends off stream (purge, coke burn-off, evacuation),
  // after which the catalyst counts as fresh; none: no cycle.
  std::optional<double> regeneration;
  // What ends a cycle, with a regeneration only: the coke at its peak along
  // the bed reaching coke_limit (kmol C/kg cat), if that comes first; and
  // a fixed time on stream, h, instead of the best time.  none: not set.
  std::optional<double> coke_limit;
  std::optional<double> on_stream;
  std::int64_t cells = 40; // coke cells along the bed
  double bed_rtol = 1e-6;  // along the bed: flows, T, P
  // kmol/h, for the flows, or 0: bed_atol_feed_share of the total feed (see
  // bed_atol_of).  T and P get the same share of their inlet values as
  // this is of the total feed.
  double bed_atol = 0;
  double time_rtol = 1.5e-6; // coke in time
  double time_atol = 1e-10; // kmol C/kg cat
  // Chosen on the command line, for comparing the integrations; not part
  // of a case file.
  Solver solver = Solver::automatic;
  // Whether each output time keeps its profile along the bed (for a CSV or
  // a plot): (cells + 1) x 64 bytes a time.  Not part of a case file.
  bool keep_profiles = true;
};

// The memory the profiles of a case take when kept, bytes, and the most
// that a run keeps.
double profile_bytes(const Case &c);
inline constexpr double profile_bytes_max = 2e9;

// The sections of a case file, in the order it is written.
inline constexpr std::array<std::string_view, 6> case_sections{"feed",  "inlet", "bed",
                                                               "run",   "cycle", "solver"};

// The components' keys in [feed], in the library's order.
inline constexpr std::array<std::string_view, 4> component_keys{"butadiene", "butene",
                                                                "hydrogen", "nitrogen"};

// One numeric field of a case: where it sits in the TOML file, how it is
// read and written, and the values it may take.  The table below drives
// writing, reading and checking, so that a new field is one row.
struct Field {
  std::string_view section, key;
  double (*get)(const Case &);
  void (*set)(Case &, double);
  bool whole = false;  // a whole number (written without a decimal point)
  double low = 0, high = 0; // the values allowed, ends included unless open
  bool low_open = false, high_open = false;
  std::string_view unit = {}; // shown after a range, e.g. " kmol/h"
  std::string_view why = {};  // the message when out of range; empty: the range
  // The message for a value above zero and below a positive low end, where
  // that is not why's case.
  std::string_view below_why = {};
  std::string_view note = {}; // said after the range
  std::string_view about = {}; // what it is, for a command line's help
  // The upper end where it depends on the case (a share of the feed).
  double (*high_of)(const Case &) = nullptr;
  // Where above zero: a value other than zero must be at least this, and
  // zero means zero_means.
  double least_nonzero = 0;
  std::string_view zero_means = "none";
  // Whether the case may leave it out: the key is then absent from the
  // file, and nothing it governs is computed.  given tells whether a case
  // gives it; get reads a field left out as NaN, a value no field allows.
  bool optional = false;
  bool (*present)(const Case &) = nullptr;

  std::string name() const { return std::string(section) + "." + std::string(key); }
  // The unit on its own ("kmol/h"), as a column or an axis names it.
  std::string_view bare_unit() const {
    std::string_view u = unit;
    while (u.starts_with(' '))
      u.remove_prefix(1);
    return u;
  }
  bool given(const Case &c) const { return !present || present(c); }
  double upper(const Case &c) const { return high_of ? high_of(c) : high; }
};

// Every numeric field, in the order of the TOML file.
std::span<const Field> fields();
// The field section.key, or null.  inlet.T@t is the temperature of the
// inlet's course at its point t (h), a field of every case whose course has
// a point there; the points' fields are made as they are named and kept
// for the process (at most schedule_fields_max distinct times).
const Field *find_field(std::string_view section, std::string_view key);
inline constexpr std::size_t schedule_fields_max = 1024;
// The time of a point's field (inlet.T@t), or NaN for any other field.
double schedule_field_time(const Field &f);

// The inlet temperature at t, h on stream, K.
double inlet_T_at(const Case &c, double t);
// The times in (0, t_end) where the inlet's course turns (its slope
// changes), h, rising: the time integration lands on each.
std::vector<double> schedule_turns(const std::vector<InletPoint> &course, double t_end);
// Linear between the points, constant after the last.
double course_at(const std::vector<InletPoint> &course, double t);

// The values a field may take, as a user reads them ("1e-13 to 0.001").
std::string range_text(const Field &f);

// The shortest text that reads back to the same double, always a TOML
// float ("1.0", "1e-14").
std::string toml_number(double v);

// The case as a TOML document that read_case accepts.
std::string case_toml(const Case &c);

// Reads a TOML case: its sections, keys and the types of their values.  The
// values themselves are left to check_case, so that a command line may
// still change them.  On error returns false and error names the key.
bool read_case(const std::string &text, const std::string &source, Case &out,
               std::string &error);

// Checks every field of a case; on error returns false and error names the
// key and the value at fault.  at, when given, is set to the field at fault
// (null where the fault is the feed's sum or the times).
bool check_case(const Case &c, std::string &error, const Field **at = nullptr);

// Why a field's value in c is refused, without the key and the value
// ("must lie between 1 and 100000"); empty when it is allowed.
std::string field_fault(const Field &f, const Case &c);

// Why a field's value, allowed by its range, is refused in c for what else
// c holds (what ends a cycle, in a case without one); empty when nothing.
std::string coupled_fault(const Field &f, const Case &c);

// Why check_case refuses f's value in c, its range's words or the coupled
// check's, without the key and the value; empty when neither does.
std::string value_fault(const Field &f, const Case &c);

// Total feed flow, kmol/h.
double feed_total(const Case &c);

// The flows' absolute tolerance a run uses, kmol/h: bed_atol, or where that
// is 0 its share of the feed.
double bed_atol_of(const Case &c);

inline bool empty_bed(const Case &c) { return c.mass == 0.0; }

inline bool has_cycle(const Case &c) { return c.regeneration.has_value(); }

// The time on stream a run integrates over, h: to its last output time, or
// on to a cycle's fixed time on stream where that comes later.
inline double run_span(const Case &c) {
  return c.on_stream && *c.on_stream > c.times.back() ? *c.on_stream : c.times.back();
}

} // namespace morvel::reactor
