/*
 * Turns typed NAME=VALUE texts into settings of a case's numeric fields, puts them into a case and
 * words the refusals. Parsing finds the field first and then reads the number, so a setting that
 * parses holds a field and a finite value, whole where the field asks for it. Ranges are judged
 * only at the end, on the case with its settings applied, so apply comes before check_settings.
 */
#include "reactor/settings.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <system_error>

namespace morvel::reactor {

// Writes value only on success; a refused text leaves it as it was.
bool read_number(std::string_view text, double &value, std::string &why) {
  if (text.empty()) {
    why = "no number given";
    return false;
  }
  std::string_view digits = text;
  // from_chars takes no leading plus, so one is dropped here. "+-5" and "++5" keep theirs and so
  // fail as not a number.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+')
    digits.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    why = "not a number";
    return false;
  }
  // from_chars reports a number beyond the doubles as out of range, and a
  // subnormal one too; either would be held as another number than typed.
  if (ec == std::errc::result_out_of_range || (v != 0 && std::fabs(v) < DBL_MIN)) {
    // Too small where the exponent is negative, or where there is none and
    // the whole part is zero.
    const std::size_t e = digits.find_first_of("eE");
    const std::string_view whole = digits.substr(0, digits.find_first_of(".eE"));
    // A number that did parse is here only for being subnormal, so it is small without a look at
    // its text. Otherwise 1e-400 is small by its minus sign and 1e400 is large.
    const bool small = ec != std::errc::result_out_of_range ||
                       (e != digits.npos ? digits.substr(e + 1).starts_with('-')
                                         : whole.find_first_of("123456789") == whole.npos);
    why = small ? "too small to hold as typed (the smallest is about 2.2e-308)"
                : "too large: beyond the doubles (about 1.8e308)";
    return false;
  }
  // from_chars also reads "inf" and "nan" as numbers.
  if (!std::isfinite(v)) {
    why = "not a finite number";
    return false;
  }
  value = v;
  return true;
}

std::string field_list() {
  std::string names;
  for (const Field &f : fields())
    names += (names.empty() ? "" : ", ") + f.name();
  return names;
}

const Field *field_named(std::string_view name, std::string &error) {
  const std::size_t dot = name.find('.');
  // Split at the first dot; a name without one is refused without a lookup.
  const Field *f =
      dot == name.npos ? nullptr : find_field(name.substr(0, dot), name.substr(dot + 1));
  if (!f) {
    error = name.empty() ? "no field named" : "'";
    if (!name.empty())
      error.append(name).append("' is not a numeric case field");
    error += "; the fields are " + field_list();
  }
  return f;
}

bool parse_setting(std::string_view text, std::string_view option, Setting &out,
                   std::string &error) {
  out = Setting{};
  out.text = std::string(text);
  const std::string at = std::string(option) + " " + std::string(text) + ": ";
  const std::size_t eq = text.find('=');
  std::string why;
  // Without an '=' the whole text is taken as the name, so an unknown field is reported before a
  // missing value.
  out.field = field_named(text.substr(0, eq), why);
  if (!out.field) {
    error = at + why;
    return false;
  }
  if (eq == text.npos) {
    error = at + "give the value as " + out.field->name() + "=VALUE";
    return false;
  }
  if (!read_number(text.substr(eq + 1), out.value, why)) {
    error = at + "'" + std::string(text.substr(eq + 1)) + "': " + why;
    return false;
  }
  // Judged on the value, not the spelling: 3.0 and 3e2 pass, 2.5 does not.
  if (out.field->whole && out.value != std::floor(out.value)) {
    error = at + out.field->name() + " takes whole numbers";
    return false;
  }
  return true;
}

// On failure out still holds the settings before the refused one.
bool parse_settings(const std::vector<std::string> &texts, std::string_view option,
                    std::vector<Setting> &out, std::string &error) {
  out.clear();
  for (const std::string &text : texts) {
    Setting s;
    if (!parse_setting(text, option, s, error))
      return false;
    for (const Setting &earlier : out)
      if (earlier.field == s.field) {
        error = std::string(option) + " " + s.text + ": " + s.field->name() + " is set twice (" +
                std::string(option) + " " + earlier.text + ")";
        return false;
      }
    out.push_back(std::move(s));
  }
  return true;
}

void apply(const std::vector<Setting> &settings, Case &c) {
  for (const Setting &s : settings)
    s.field->set(c, s.value);
}

bool check_settings(const Case &c, const std::vector<Setting> &settings, std::string_view option,
                    std::string &error) {
  const Field *at = nullptr;
  if (check_case(c, error, &at))
    return true;
  // If a setting typed the field at fault, the error quotes it as typed; otherwise check_case's
  // own text stands.
  for (const Setting &s : settings)
    if (at && s.field == at) {
      error = std::string(option) + " " + s.text + ": " + field_fault(*at, c);
      return false;
    }
  return false;
}

} // namespace morvel::reactor
