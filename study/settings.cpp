/*
 * Turns FIELD=VALUE texts into field pointers and numbers, puts them into a case and words what is
 * wrong with them. Reading settles the name, the number and its wholeness; ranges wait for
 * check_settings, which must run after apply because it checks the case as a whole. Fields are
 * told apart by address throughout, so the pointers must be the ones the field lookup returns.
 */
#include "study/settings.hpp"

#include "text/numbers.hpp"
#include "text/split.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <system_error>

namespace morvel::reactor {

std::string field_list() {
  return text::joined(fields(), ", ", &Field::name) +
         ", and inlet.T@t, the point t (h) of the inlet temperature's course";
}

const Field *field_named(std::string_view name, std::string &error) {
  const std::size_t dot = name.find('.');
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

const Field *assigned_field(std::string_view text, const std::string &at, std::string &error) {
  std::string why;
  // Where there is no '=', substr takes the whole text, so a wrong name is reported before a
  // missing value.
  const Field *f = field_named(text.substr(0, text.find('=')), why);
  if (!f)
    error = at + why;
  return f;
}

bool parse_setting(std::string_view text, std::string_view option, Setting &out,
                   std::string &error) {
  out = Setting{};
  out.text = std::string(text);
  const std::string at = std::string(option) + " " + std::string(text) + ": ";
  const std::size_t eq = text.find('=');
  std::string why;
  out.field = assigned_field(text, at, error);
  if (!out.field)
    return false;
  if (eq == text.npos) {
    error = at + "give the value as " + out.field->name() + "=VALUE";
    return false;
  }
  if (!text::read_real(text.substr(eq + 1), out.value, why)) {
    error = at + "'" + std::string(text.substr(eq + 1)) + "': " + why;
    return false;
  }
  // Compares the value and not its spelling: 3.0 passes and 2.5 is refused.
  if (out.field->whole && out.value != std::floor(out.value)) {
    error = at + out.field->name() + " takes whole numbers";
    return false;
  }
  return true;
}

bool parse_settings(const std::vector<std::string> &texts, std::string_view option,
                    std::vector<Setting> &out, std::string &error) {
  out.clear();
  for (const std::string &text : texts) {
    Setting s;
    if (!parse_setting(text, option, s, error))
      return false;
    // A repeat is refused even where both values agree. On failure out keeps the settings read
    // before the fault.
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

bool check_not_set(const std::vector<Setting> &settings, std::string_view set_option,
                   const std::vector<std::string> &texts, std::string_view option,
                   std::string &error) {
  for (const std::string &text : texts) {
    std::string ignored;
    // The lookup's error is dropped: a text that names no field gives null here and matches no
    // setting.
    const Field *f = field_named(std::string_view(text).substr(0, text.find('=')), ignored);
    for (const Setting &s : settings)
      if (f && s.field == f) {
        error = std::string(option) + " " + text + ": " + f->name() + " is also set (" +
                std::string(set_option) + " " + s.text + "), whose value this would replace "
                "unseen: give the field to one option only";
        return false;
      }
  }
  return true;
}

void apply(const std::vector<Setting> &settings, Case &c) {
  // Nothing is checked here, so the case may be invalid until check_settings has passed it.
  for (const Setting &s : settings)
    s.field->set(c, s.value);
}

bool check_settings(const Case &c, const std::vector<Setting> &settings, std::string_view option,
                    std::string &error) {
  const Field *at = nullptr;
  // check_case fills error and, where one field is at fault, at. If no setting gave that field,
  // the loop finds no match and check_case's own words stand.
  if (check_case(c, error, &at))
    return true;
  for (const Setting &s : settings)
    if (at && s.field == at) {
      error = std::string(option) + " " + s.text + ": " + value_fault(*at, c);
      return false;
    }
  return false;
}

std::string setting_fault(const Case &c, const Field &f) {
  std::string error;
  const Field *at = nullptr;
  if (check_case(c, error, &at))
    return "";
  // f must be the field table's own object: a copy would have another address, and its fault would
  // come back in check_case's words.
  return at == &f ? f.name() + " " + value_fault(f, c) : error;
}

} // namespace morvel::reactor
