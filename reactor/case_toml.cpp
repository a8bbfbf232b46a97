// The case as TOML, written and read: the only user of toml++.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "reactor/case.hpp"
#include "text/split.hpp"

namespace morvel::reactor {

namespace {

constexpr auto &sections = case_sections;

// The keys of a section that are not numeric fields.
struct Extra {
  // A section name paired with the keys that are handled by hand instead of through the table of
  // fields.
  std::string_view section;
  std::array<std::string_view, 2> keys;
};
// The empty string fills run's second slot; known_key() tests for an empty key so that this filler
// never matches one.
constexpr Extra extras[] = {{"bed", {"energy", "pressure_drop"}}, {"run", {"times", ""}}};

// Whether a section may be left out: the solver's settings have defaults,
// and a case without a cycle has none.
bool optional_section(std::string_view s) { return s == "solver" || s == "cycle"; }

// A field written inside another's value: the held conversion's ends, in
// inlet.T's table.
bool inside_another(const Field &f) { return f.key.find('.') != std::string_view::npos; }

// The hold is tested before the course, so a case carrying both is written as the hold alone.
// Called for fields the case gives: one left out reads as NaN, which must not reach the integer
// cast below.
std::string field_text(const Field &f, const Case &c) {
  if (f.section == "inlet" && f.key == "T" && c.T_hold_max)
    return "{ start = " + toml_number(c.T_in) + ", hold = \"conversion\", max = " +
           toml_number(*c.T_hold_max) + " }";
  if (f.section == "inlet" && f.key == "T" && !c.T_schedule.empty()) {
    // Points {0, 900} and {1, 950} come out as [[0.0, 900.0], [1.0, 950.0]], the form
    // read_course() takes back.
    std::string course = "[";
    for (std::size_t i = 0; i < c.T_schedule.size(); ++i)
      course += (i ? ", [" : "[") + toml_number(c.T_schedule[i].t) + ", " +
                toml_number(c.T_schedule[i].T) + "]";
    return course + "]";
  }
  const double v = f.get(c);
  return f.whole ? std::to_string(static_cast<long long>(v)) : toml_number(v);
}

// A TOML float or integer as a double.
std::optional<double> as_number(const toml::node &n) {
  // value_exact does not convert between types, so a float and an integer are each asked for; a
  // string, a boolean or a date falls through to nullopt.
  if (auto v = n.value_exact<double>())
    return *v;
  if (auto i = n.value_exact<std::int64_t>())
    return static_cast<double>(*i);
  return std::nullopt;
}

} // namespace

std::string case_toml(const Case &c) {
  std::string t = "# morvel-host reactor case\n"
                  "# Units: flows kmol/h, T K, P atm, mass kg, lengths m, density kg/m3, "
                  "times h, coke kmol C/kg cat.\n";
  for (std::string_view s : sections) {
    t += "\n[" + std::string(s) + "]\n";
    for (const Field &f : fields())
      if (f.section == s && !inside_another(f)) {
        // A field left out is written as a TOML comment: whoever opens the file sees that the key
        // exists, while read_case() finds it absent and leaves it unset.
        if (!f.given(c))
          t += "# " + std::string(f.key) + ": " + std::string(f.about) + ", in" +
               std::string(f.unit) + "; left out: none\n";
        else
          t += std::string(f.key) + " = " + field_text(f, c) + "\n";
      }
    // The two switches are not in fields(), so they are written here by name; read_bed_switches()
    // requires both, so neither may be dropped.
    if (s == "bed")
      t += std::string("energy = \"") + (c.adiabatic ? "adiabatic" : "isothermal") +
           "\" # or \"isothermal\"\npressure_drop = " + (c.pressure_drop ? "true" : "false") +
           "\n";
    if (s == "run") {
      t += "times = [" + text::joined(c.times, ", ", toml_number) + "]\n";
    }
  }
  return t;
}

namespace {

// The first fault met while reading, which is the one reported.
class Reading {
public:
  void fail(const std::string &message) {
    // Later messages are discarded, so the order in which read_case() runs its checks decides
    // which fault the user sees.
    if (ok_)
      error_ = message;
    ok_ = false;
  }
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }

private:
  bool ok_ = true;
  std::string error_;
};

bool parse(const std::string &text, const std::string &source, toml::table &doc,
           std::string &error) {
  // Only syntax errors end here, with their line; faults in keys and types go through Reading,
  // which names the key instead.
  try {
    doc = toml::parse(text, source);
    return true;
  } catch (const toml::parse_error &e) {
    error = std::string(e.description()) + " (line " +
            std::to_string(e.source().begin.line) + ")";
    return false;
  }
}

bool known_key(std::string_view section, std::string_view key) {
  if (find_field(section, key))
    return true;
  for (const Extra &e : extras)
    if (e.section == section && (e.keys[0] == key || e.keys[1] == key) && !key.empty())
      return true;
  return false;
}

void refuse_unknown_sections(const toml::table &doc, Reading &r) {
  // Top-level keys outside any section are caught too, since toml++ holds them in the same table
  // as the sections.
  for (const auto &[k, v] : doc)
    if (std::find(sections.begin(), sections.end(), k.str()) == sections.end())
      r.fail(std::string(k.str()) + ": unknown key");
}

// The section's table; null where it is missing (a fault unless it may be
// left out) or is no table.
const toml::table *section_table(const toml::table &doc, std::string_view s, Reading &r) {
  const std::string name(s);
  // A null result is not always a fault: for solver and cycle it means that the defaults stand, so
  // the caller skips the section and relies on Reading for the verdict.
  const toml::node *n = doc.get(name);
  if (!n) {
    if (!optional_section(s))
      r.fail("[" + name + "]: the section is missing");
    return nullptr;
  }
  const toml::table *t = n->as_table();
  if (!t)
    r.fail(name + ": must be a section");
  return t;
}

void refuse_unknown_keys(const toml::table &t, std::string_view s, Reading &r) {
  for (const auto &[k, v] : t)
    if (!known_key(s, k.str()))
      r.fail(std::string(s) + "." + std::string(k.str()) + ": unknown key");
}

void read_count(const Field &f, const toml::node &value, Case &c, Reading &r) {
  // Strict on the type: 40 is accepted and 40.0 is refused, though both are whole.
  const auto i = value.value_exact<std::int64_t>();
  if (!i) {
    r.fail(f.name() + ": must be a whole number");
    return;
  }
  // Stored before the size test because field_fault() judges the value held in c.
  f.set(c, static_cast<double>(*i));
  // Beyond 2^53 a double no longer holds the count as written, and no
  // count allowed is near: refused here, with the value as written (the
  // check would show the double it became).
  constexpr std::int64_t exact = std::int64_t{1} << 53;
  // For example 9007199254740993, which is 2^53 + 1, becomes 9007199254740992 as a double.
  if (*i > exact || *i < -exact) {
    const std::string why = field_fault(f, c);
    r.fail(f.name() + " = " + std::to_string(*i) + ": " + (why.empty() ? "too large" : why));
  }
}

// The inlet temperature's course, [[t, T], ...]: its pairs' form here,
// their values the check's.
void read_course(const toml::array &pairs, Case &c, Reading &r) {
  // Returning here also protects front() at the end, which needs at least one point.
  if (pairs.empty()) {
    r.fail("inlet.T: the course has no pair; give at least [[0.0, T]], or T as a number");
    return;
  }
  c.T_schedule.clear();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // An entry that is no array gives null and leaves t and T unset, so it meets the same message
    // as a pair of the wrong length or with a non-number.
    const toml::array *pair = pairs.get(i)->as_array();
    std::optional<double> t, T;
    if (pair && pair->size() == 2) {
      t = as_number(*pair->get(0));
      T = as_number(*pair->get(1));
    }
    if (!t || !T) {
      r.fail("inlet.T: pair " + std::to_string(i + 1) +
             ": must be [time on stream in h, temperature in K], two numbers");
      return;
    }
    c.T_schedule.push_back({*t, *T});
  }
  // Keeps the rule that T_in is the temperature of the course's first point; otherwise it would
  // stay at the default of 900 K.
  c.T_in = c.T_schedule.front().T;
}

// The held conversion, { start = K, hold = "conversion", max = K }.
void read_hold(const toml::table &hold, Case &c, Reading &r) {
  for (const auto &[k, v] : hold)
    if (k.str() != "start" && k.str() != "hold" && k.str() != "max")
      r.fail("inlet.T." + std::string(k.str()) + ": unknown key");
  // A missing key, a value that is no string and an unknown word all end in the same message.
  const auto what = hold["hold"].value_exact<std::string>();
  if (!what || *what != "conversion") {
    r.fail("inlet.T.hold: must be \"conversion\", the outlet's conversion held at its value "
           "at t = 0");
    return;
  }
  const toml::node *start = hold.get("start"), *top = hold.get("max");
  const std::optional<double> T0 = start ? as_number(*start) : std::nullopt,
                              T1 = top ? as_number(*top) : std::nullopt;
  if (!T0)
    r.fail(start ? "inlet.T.start: must be a number" : "inlet.T.start: missing");
  if (!T1)
    r.fail(top ? "inlet.T.max: must be a number" : "inlet.T.max: missing");
  // Set together or not at all: T_hold_max having a value is what marks the inlet as held.
  if (T0 && T1) {
    c.T_in = *T0;
    c.T_hold_max = *T1;
  }
}

// The section's numeric fields, each of its type; their values are the
// check's.
void read_fields(const toml::table &t, std::string_view s, Case &c, Reading &r) {
  for (const Field &f : fields()) {
    // The dotted keys are skipped because read_hold() takes them from inlet.T's own table; looked
    // up here, they would be reported as missing.
    if (f.section != s || inside_another(f))
      continue;
    const toml::node *value = t.get(f.key);
    if (!value) {
      // In an optional section each key may be absent on its own, and the field then keeps the
      // default it has in Case.
      if (!optional_section(s))
        r.fail(f.name() + ": missing");
    } else if (f.whole) {
      read_count(f, *value, c, r);
    } else if (const toml::array *course = value->as_array();
               course && f.section == "inlet" && f.key == "T") {
      // Only inlet.T may be a list or a table; for another field either one falls through to the
      // last branch and is refused as not a number.
      read_course(*course, c, r);
    } else if (const toml::table *hold = value->as_table();
               hold && f.section == "inlet" && f.key == "T") {
      read_hold(*hold, c, r);
    } else if (auto d = as_number(*value)) {
      f.set(c, *d);
    } else {
      r.fail(f.name() + (f.section == "inlet" && f.key == "T"
                             ? ": must be a number, a course [[t, T], ...] (h, K) or a held "
                               "conversion { start = T, hold = \"conversion\", max = T }"
                             : ": must be a number"));
    }
  }
}

void read_bed_switches(const toml::table &t, Case &c, Reading &r) {
  if (const toml::node *e = t.get("energy")) {
    const auto v = e->value_exact<std::string>();
    if (v && *v == "adiabatic")
      c.adiabatic = true;
    else if (v && *v == "isothermal")
      c.adiabatic = false;
    else
      r.fail("bed.energy = " + (v ? "\"" + *v + "\"" : std::string("(not a string)")) +
             ": must be \"adiabatic\" or \"isothermal\"");
  } else {
    r.fail("bed.energy: missing");
  }
  if (const toml::node *p = t.get("pressure_drop")) {
    if (auto b = p->value_exact<bool>())
      c.pressure_drop = *b;
    else
      r.fail("bed.pressure_drop: must be true or false");
  } else {
    r.fail("bed.pressure_drop: missing");
  }
}

void read_times(const toml::table &t, Case &c, Reading &r) {
  // get_as gives null both for an absent key and for another type, so one message covers the two.
  const toml::array *times = t.get_as<toml::array>("times");
  if (!times) {
    r.fail("run.times: missing, or not a list of times");
    return;
  }
  // Drops the ten default times, to which the file's would otherwise be appended. An empty list
  // passes here and leaves times empty.
  c.times.clear();
  for (std::size_t i = 0; i < times->size(); ++i) {
    if (auto v = as_number(*times->get(i)))
      c.times.push_back(*v);
    else
      r.fail("run.times[" + std::to_string(i) + "]: must be a number");
  }
}

} // namespace

bool read_case(const std::string &text, const std::string &source, Case &out,
               std::string &error) {
  toml::table doc;
  if (!parse(text, source, doc, error))
    return false;
  // Filled apart from out, so a failed read leaves the caller's case untouched. It starts from the
  // defaults, so what the file omits takes those and not what out held before.
  Case c;
  Reading r;
  refuse_unknown_sections(doc, r);
  for (std::string_view s : sections) {
    const toml::table *t = section_table(doc, s, r);
    if (!t)
      continue;
    // Before the fields, so that a misspelt key is named itself: with masss for mass the report is
    // the unknown bed.masss, not a missing bed.mass.
    refuse_unknown_keys(*t, s, r);
    read_fields(*t, s, c, r);
    if (s == "bed")
      read_bed_switches(*t, c, r);
    if (s == "run")
      read_times(*t, c, r);
  }
  if (!r.ok()) {
    error = r.error();
    return false;
  }
  // Replaces the whole case, including solver and keep_profiles, which no file sets: a caller's
  // own choice of them has to be applied after this call.
  out = c;
  return true;
}

} // namespace morvel::reactor
