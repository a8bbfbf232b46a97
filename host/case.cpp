/*
 * Turns a reactor case into TOML text and back, and decides whether its numbers can be run.
 * Reading parses the text, copies the known keys over a default-built case, and then applies the
 * same range checks that a case built in code can be given directly. The caller's case is assigned
 * only after everything has passed. Writing checks nothing, so it also takes a case that reading
 * would refuse.
 */
#include "host/case.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <toml++/toml.h>

namespace morvel::host {

namespace {

// The order is that of Case::feed, so index 2 is hydrogen in both. The list of feed keys that
// read_case accepts repeats these names, and a rename must change both.
const char *const component_keys[4] = {"butadiene", "butene", "hydrogen",
                                       "nitrogen"};

// Shortest text that reads back to the same double, always a TOML float.
std::string number(double v) {
  // The shortest form of a double takes at most 24 characters, so it fits and the error code is
  // not looked at. to_chars writes no terminating zero; res.ptr marks the end.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // 900 comes out as "900", which TOML would take for an integer, and becomes "900.0"; "1e+20"
  // stays as it is. The n catches inf and nan, which must not gain a ".0".
  if (s.find_first_of(".eEn") == std::string::npos)
    s += ".0";
  return s;
}

// A TOML float or integer as a double.
std::optional<double> as_number(const toml::node &n) {
  // value_exact does not convert between types, so a plain 900 needs the second try, and a string
  // or a boolean ends as nullopt. Integers beyond 2^53 may be rounded.
  if (auto v = n.value_exact<double>())
    return *v;
  if (auto i = n.value_exact<std::int64_t>())
    return static_cast<double>(*i);
  return std::nullopt;
}

} // namespace

// Writes every key, the optional solver ones too, so the text does not depend on the defaults of
// whoever reads it. An empty list of times becomes [], which check_case refuses.
std::string case_toml(const Case &c) {
  std::string t;
  t += "# morvel-host reactor case\n"
       "# Units: flows kmol/h, T K, P atm, mass kg, lengths m, density kg/m3, "
       "times h.\n\n[feed]\n";
  for (int i = 0; i < 4; ++i)
    t += std::string(component_keys[i]) + " = " + number(c.feed[i]) + "\n";
  t += "\n[inlet]\nT = " + number(c.T_in) + "\nP = " + number(c.P_in) + "\n";
  t += "\n[bed]\nmass = " + number(c.mass) + "\narea = " + number(c.area) +
       "\nparticle_diameter = " + number(c.particle_diameter) +
       "\nvoid_fraction = " + number(c.void_fraction) +
       "\nbulk_density = " + number(c.bulk_density) + "\nenergy = \"" +
       (c.adiabatic ? "adiabatic" : "isothermal") +
       "\" # or \"isothermal\"\npressure_drop = " +
       (c.pressure_drop ? "true" : "false") + "\n";
  t += "\n[run]\ntimes = [";
  for (std::size_t i = 0; i < c.times.size(); ++i)
    t += (i ? ", " : "") + number(c.times[i]);
  t += "]\n";
  // cells goes through to_string and not number, because read_case takes only a TOML integer here
  // and would refuse "40.0".
  t += "\n[solver]\ncells = " + std::to_string(c.cells) +
       "\nbed_rtol = " + number(c.bed_rtol) + "\nbed_atol = " + number(c.bed_atol) +
       "\ntime_rtol = " + number(c.time_rtol) +
       "\ntime_atol = " + number(c.time_atol) + "\n";
  return t;
}

// Stops at the first value it refuses and describes it in error; on success error keeps its old
// content. NaN makes ordered comparisons false, so the range tests are written to refuse whatever
// does not compare as inside.
bool check_case(const Case &c, std::string &error) {
  // Returns false so that a check can report and leave in one statement.
  auto fail = [&](const std::string &key, double v, const char *why) {
    error = key + " = " + number(v) + ": " + why;
    return false;
  };
  auto positive = [&](const char *key, double v) {
    return std::isfinite(v) && v > 0 ? true : fail(key, v, "must be a positive number");
  };
  // The sum is needed again at the end, where it sets the upper limit of bed_atol.
  double total = 0;
  for (int i = 0; i < 4; ++i) {
    const double f = c.feed[i];
    if (!std::isfinite(f) || f < 0)
      return fail(std::string("feed.") + component_keys[i], f,
                  "a flow must be a finite number, zero or above");
    total += f;
  }
  if (!(total > 0))
    return fail("feed", total, "the flows must sum to a positive flow");
  // Both ends are allowed. The message is a temporary string that lives until the whole return
  // expression is evaluated, so the pointer from c_str stays valid inside fail.
  if (!(c.T_in >= T_min && c.T_in <= T_max))
    return fail("inlet.T", c.T_in,
                ("must lie between " + number(T_min) + " and " + number(T_max) +
                 " K, the range of the heat-capacity correlations")
                    .c_str());
  if (!positive("inlet.P", c.P_in))
    return false;
  // Zero is allowed here, unlike for the area, diameter and density below.
  if (!std::isfinite(c.mass) || c.mass < 0)
    return fail("bed.mass", c.mass, "the catalyst mass must be zero or above");
  if (!positive("bed.area", c.area) ||
      !positive("bed.particle_diameter", c.particle_diameter) ||
      !positive("bed.bulk_density", c.bulk_density))
    return false;
  if (!(c.void_fraction > 0 && c.void_fraction < 1))
    return fail("bed.void_fraction", c.void_fraction, "must lie between 0 and 1");
  if (c.times.empty()) {
    error = "run.times: the list is empty";
    return false;
  }
  for (std::size_t i = 0; i < c.times.size(); ++i) {
    const double t = c.times[i];
    if (!std::isfinite(t) || t < 0)
      return fail("run.times[" + std::to_string(i) + "]", t,
                  "a time must be finite, zero or above");
    // Equal times are refused as well as falling ones; the first time has no predecessor to
    // compare with.
    if (i > 0 && !(t > c.times[i - 1])) {
      error = "run.times[" + std::to_string(i) + "] = " + number(t) +
              ": the times must increase, and it follows " +
              number(c.times[i - 1]);
      return false;
    }
    // Output times closer than this cannot be told apart by the time
    // integration (its steps and their rounding), and nothing in the coke
    // moves on that scale.
    if (i > 0 && t - c.times[i - 1] < std::max(min_time_step, 1e-9 * t)) {
      // Above 1 h the relative part of the limit takes over: near 1000 h the gap must be at least
      // about 1e-6 h, while at 0.5 h the fixed 1e-9 h decides.
      error = "run.times[" + std::to_string(i) + "] = " + number(t) + ": follows " +
              number(c.times[i - 1]) + " by less than " + number(min_time_step) +
              " h (3.6 us) or a billionth of itself; the time integration cannot resolve it";
      return false;
    }
  }
  if (c.cells < 1 || c.cells > cells_max)
    return fail("solver.cells", c.cells,
                ("must lie between 1 and " + std::to_string(cells_max)).c_str());
  auto within = [&](const char *key, double v, double lo, double hi, const char *unit) {
    if (v >= lo && v <= hi)
      return true;
    error = std::string(key) + " = " + number(v) + ": must lie between " + number(lo) +
            " and " + number(hi) + unit;
    return false;
  };
  // The chain stops at the first refusal, so error describes that one. With the default feed, 0.1
  // + 3.0 + 0.1 + 6.8 = 10 kmol/h, bed_atol may go up to 0.01 kmol/h.
  return within("solver.bed_rtol", c.bed_rtol, rtol_min, rtol_max, "") &&
         within("solver.bed_atol", c.bed_atol, atol_min, bed_atol_feed_share_max * total,
                " kmol/h") &&
         within("solver.time_rtol", c.time_rtol, rtol_min, rtol_max, "") &&
         within("solver.time_atol", c.time_atol, atol_min, time_atol_max, " kmol C/kg cat");
}

// Goes on after a mistake in a key but reports only the first one. out is untouched on failure.
bool read_case(const std::string &text, const std::string &source, Case &out,
               std::string &error) {
  toml::table doc;
  try {
    doc = toml::parse(text, source);
  } catch (const toml::parse_error &e) {
    error = std::string(e.description()) + " (line " +
            std::to_string(e.source().begin.line) + ")";
    return false;
  }

  // Starts from the defaults, which remain for solver keys the text does not give.
  Case c;
  bool ok = true;
  auto fail = [&](const std::string &msg) {
    if (ok)
      error = msg;
    ok = false;
  };
  // A section that must exist, whose keys must all be known.
  auto section = [&](const char *name, bool required,
                     std::initializer_list<std::string_view> keys) -> const toml::table * {
    // The returned pointer refers into doc. Null means absent or not a table; an absent optional
    // section is no error.
    const toml::node *n = doc.get(name);
    if (!n) {
      if (required)
        fail(std::string("[") + name + "]: the section is missing");
      return nullptr;
    }
    const toml::table *t = n->as_table();
    if (!t) {
      fail(std::string(name) + ": must be a section");
      return nullptr;
    }
    for (const auto &[k, v] : *t) {
      bool known = false;
      for (std::string_view key : keys)
        known = known || k.str() == key;
      if (!known)
        fail(std::string(name) + "." + std::string(k.str()) + ": unknown key");
    }
    return t;
  };
  auto real = [&](const toml::table *t, const char *sec, const char *key,
                  double &dst, bool required) {
    // A null table was already reported by section, or may be absent, so there is nothing to add.
    if (!t)
      return;
    const toml::node *n = t->get(key);
    if (!n) {
      if (required)
        fail(std::string(sec) + "." + key + ": missing");
      return;
    }
    if (auto v = as_number(*n))
      dst = *v;
    else
      fail(std::string(sec) + "." + key + ": must be a number");
  };

  // Runs before the sections are looked up, so a misspelt [fed] is reported as an unknown key and
  // not as a missing [feed].
  for (const auto &[k, v] : doc) {
    const std::string_view s = k.str();
    if (s != "feed" && s != "inlet" && s != "bed" && s != "run" && s != "solver")
      fail(std::string(s) + ": unknown key");
  }
  const toml::table *feed =
      section("feed", true, {"butadiene", "butene", "hydrogen", "nitrogen"});
  for (int i = 0; i < 4; ++i)
    real(feed, "feed", component_keys[i], c.feed[i], true);
  const toml::table *inlet = section("inlet", true, {"T", "P"});
  real(inlet, "inlet", "T", c.T_in, true);
  real(inlet, "inlet", "P", c.P_in, true);
  const toml::table *bed =
      section("bed", true, {"mass", "area", "particle_diameter", "void_fraction",
                            "bulk_density", "energy", "pressure_drop"});
  real(bed, "bed", "mass", c.mass, true);
  real(bed, "bed", "area", c.area, true);
  real(bed, "bed", "particle_diameter", c.particle_diameter, true);
  real(bed, "bed", "void_fraction", c.void_fraction, true);
  real(bed, "bed", "bulk_density", c.bulk_density, true);
  if (bed) {
    if (const toml::node *n = bed->get("energy")) {
      const auto e = n->value_exact<std::string>();
      if (e && *e == "adiabatic")
        c.adiabatic = true;
      else if (e && *e == "isothermal")
        c.adiabatic = false;
      else
        fail("bed.energy = " + (e ? "\"" + *e + "\"" : std::string("(not a string)")) +
             ": must be \"adiabatic\" or \"isothermal\"");
    } else {
      fail("bed.energy: missing");
    }
    if (const toml::node *n = bed->get("pressure_drop")) {
      if (auto b = n->value_exact<bool>())
        c.pressure_drop = *b;
      else
        fail("bed.pressure_drop: must be true or false");
    } else {
      fail("bed.pressure_drop: missing");
    }
  }
  const toml::table *run = section("run", true, {"times"});
  if (run) {
    // get_as gives null both for an absent key and for another type, hence the one message for
    // both.
    const toml::array *times = run->get_as<toml::array>("times");
    if (!times) {
      fail("run.times: missing, or not a list of times");
    } else {
      // Without this the listed times would be appended to the ten default ones.
      c.times.clear();
      for (std::size_t i = 0; i < times->size(); ++i) {
        if (auto v = as_number(*times->get(i)))
          c.times.push_back(*v);
        else
          fail("run.times[" + std::to_string(i) + "]: must be a number");
      }
    }
  }
  const toml::table *solver = section(
      "solver", false, {"cells", "bed_rtol", "bed_atol", "time_rtol", "time_atol"});
  if (solver) {
    if (const toml::node *n = solver->get("cells")) {
      if (auto v = n->value_exact<std::int64_t>()) {
        // The range is tested on the 64-bit value before narrowing; 4294967336 would otherwise
        // turn into 40 in a 32-bit int.
        if (*v < 1 || *v > cells_max)
          fail("solver.cells = " + std::to_string(*v) +
               ": must lie between 1 and " + std::to_string(cells_max));
        else
          c.cells = static_cast<int>(*v);
      } else
        fail("solver.cells: must be a whole number");
    }
    real(solver, "solver", "bed_rtol", c.bed_rtol, false);
    real(solver, "solver", "bed_atol", c.bed_atol, false);
    real(solver, "solver", "time_rtol", c.time_rtol, false);
    real(solver, "solver", "time_atol", c.time_atol, false);
  }
  // Must come before check_case, which writes to error itself and would replace the first message
  // with one about a half-filled case.
  if (!ok)
    return false;
  if (!check_case(c, error))
    return false;
  out = c;
  return true;
}

} // namespace morvel::host
