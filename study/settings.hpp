// A case changed from the command line: FIELD=VALUE for any numeric field
// of the field table, read strictly, so that a case can be changed without
// editing its file.  Values and error text; nothing here prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reactor/case.hpp"

namespace morvel::reactor {

// One FIELD=VALUE as its user wrote it.
struct Setting {
  const Field *field = nullptr;
  double value = 0;
  std::string text;
};

// The field named section.key, or null; error then names the fields there are.
const Field *field_named(std::string_view name, std::string &error);

// The field of FIELD=... (the text before its '='), or null with error the
// refusal, at (the option and the text as given) before why.
const Field *assigned_field(std::string_view text, const std::string &at, std::string &error);

// Reads FIELD=VALUE.  A whole-number field takes a whole value; the value
// is not yet checked against the field's range (check_settings does, with
// the rest of the case).  option names the command line's option in the
// message ("--set").
bool parse_setting(std::string_view text, std::string_view option, Setting &out,
                   std::string &error);

// Reads each text, refusing a field set twice.
bool parse_settings(const std::vector<std::string> &texts, std::string_view option,
                    std::vector<Setting> &out, std::string &error);

// Refuses a field both set (settings, by set_option) and given by another
// option of the command (texts, each FIELD=..., by option, as --vary or
// --free give theirs), whose values would replace the setting's unseen;
// error names both.  A text that names no field is left to its own reader.
bool check_not_set(const std::vector<Setting> &settings, std::string_view set_option,
                   const std::vector<std::string> &texts, std::string_view option,
                   std::string &error);

// Puts the values into c, in order.
void apply(const std::vector<Setting> &settings, Case &c);

// Checks c after the settings went in: a refused value that a setting gave
// is named by its option; any other fault as check_case says it.
bool check_settings(const Case &c, const std::vector<Setting> &settings,
                    std::string_view option, std::string &error);

// The case's whole check of c once f was given its value (a setting, a
// bound of a box), in the words a refusal gives after that value's text:
// f's own fault as "FIELD WHY" (its range, or what else the case must hold
// for it: "cycle.coke_limit ends a cycle, and the case has none: ..."), or,
// where c fails elsewhere, check_case's words; empty where c passes.
std::string setting_fault(const Case &c, const Field &f);

// Every field's name, comma-separated, for a message or a help text.
std::string field_list();

} // namespace morvel::reactor
