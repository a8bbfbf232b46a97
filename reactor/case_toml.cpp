// The case as TOML, written and read: the only user of toml++.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "reactor/case.hpp"

namespace morvel::reactor {

namespace {

constexpr auto &sections = case_sections;

// The keys of a section that are not numeric fields, and whether the
// section may be left out (the solver's settings have defaults; a case
// without a cycle has none).
struct Extra {
  std::string_view section;
  std::array<std::string_view, 2> keys;
};
constexpr Extra extras[] = {{"bed", {"energy", "pressure_drop"}}, {"run", {"times", ""}}};

bool optional_section(std::string_view s) { return s == "solver" || s == "cycle"; }

std::string field_text(const Field &f, const Case &c) {
  const double v = f.get(c);
  return f.whole ? std::to_string(static_cast<long long>(v)) : toml_number(v);
}

// A TOML float or integer as a double.
std::optional<double> as_number(const toml::node &n) {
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
                  "times h.\n";
  for (std::string_view s : sections) {
    t += "\n[" + std::string(s) + "]\n";
    for (const Field &f : fields())
      if (f.section == s) {
        if (!f.given(c))
          t += "# " + std::string(f.key) + ": " + std::string(f.about) + ", in" +
               std::string(f.unit) + "; left out: none\n";
        else
          t += std::string(f.key) + " = " + field_text(f, c) + "\n";
      }
    if (s == "bed")
      t += std::string("energy = \"") + (c.adiabatic ? "adiabatic" : "isothermal") +
           "\" # or \"isothermal\"\npressure_drop = " + (c.pressure_drop ? "true" : "false") +
           "\n";
    if (s == "run") {
      t += "times = [";
      for (std::size_t i = 0; i < c.times.size(); ++i)
        t += (i ? ", " : "") + toml_number(c.times[i]);
      t += "]\n";
    }
  }
  return t;
}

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

  Case c;
  bool ok = true;
  auto fail = [&](const std::string &msg) {
    if (ok)
      error = msg;
    ok = false;
  };
  auto known = [](std::string_view section, std::string_view key) {
    if (find_field(section, key))
      return true;
    for (const Extra &e : extras)
      if (e.section == section && (e.keys[0] == key || e.keys[1] == key) && !key.empty())
        return true;
    return false;
  };

  for (const auto &[k, v] : doc) {
    bool is_section = false;
    for (std::string_view s : sections)
      is_section = is_section || k.str() == s;
    if (!is_section)
      fail(std::string(k.str()) + ": unknown key");
  }
  for (std::string_view s : sections) {
    const std::string name(s);
    const toml::node *n = doc.get(name);
    if (!n) {
      if (!optional_section(s))
        fail("[" + name + "]: the section is missing");
      continue;
    }
    const toml::table *t = n->as_table();
    if (!t) {
      fail(name + ": must be a section");
      continue;
    }
    for (const auto &[k, v] : *t)
      if (!known(s, k.str()))
        fail(name + "." + std::string(k.str()) + ": unknown key");
    for (const Field &f : fields()) {
      if (f.section != s)
        continue;
      const toml::node *value = t->get(f.key);
      if (!value) {
        if (!optional_section(s))
          fail(f.name() + ": missing");
      } else if (f.whole) {
        if (auto i = value->value_exact<std::int64_t>()) {
          f.set(c, static_cast<double>(*i));
          // Beyond 2^53 a double no longer holds the count as written, and
          // no count allowed is near: refused here, with the value as
          // written (the check would show the double it became).
          constexpr std::int64_t exact = std::int64_t{1} << 53;
          if (*i > exact || *i < -exact) {
            const std::string why = field_fault(f, c);
            fail(f.name() + " = " + std::to_string(*i) + ": " +
                 (why.empty() ? "too large" : why));
          }
        } else {
          fail(f.name() + ": must be a whole number");
        }
      } else if (auto d = as_number(*value)) {
        f.set(c, *d);
      } else {
        fail(f.name() + ": must be a number");
      }
    }
    if (s == "bed") {
      if (const toml::node *e = t->get("energy")) {
        const auto v = e->value_exact<std::string>();
        if (v && *v == "adiabatic")
          c.adiabatic = true;
        else if (v && *v == "isothermal")
          c.adiabatic = false;
        else
          fail("bed.energy = " + (v ? "\"" + *v + "\"" : std::string("(not a string)")) +
               ": must be \"adiabatic\" or \"isothermal\"");
      } else {
        fail("bed.energy: missing");
      }
      if (const toml::node *p = t->get("pressure_drop")) {
        if (auto b = p->value_exact<bool>())
          c.pressure_drop = *b;
        else
          fail("bed.pressure_drop: must be true or false");
      } else {
        fail("bed.pressure_drop: missing");
      }
    }
    if (s == "run") {
      const toml::array *times = t->get_as<toml::array>("times");
      if (!times) {
        fail("run.times: missing, or not a list of times");
      } else {
        c.times.clear();
        for (std::size_t i = 0; i < times->size(); ++i) {
          if (auto v = as_number(*times->get(i)))
            c.times.push_back(*v);
          else
            fail("run.times[" + std::to_string(i) + "]: must be a number");
        }
      }
    }
  }
  if (!ok)
    return false;
  out = c;
  return true;
}

} // namespace morvel::reactor
