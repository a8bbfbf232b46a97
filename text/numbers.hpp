// A number as a user typed it on the command line, read strictly: the whole
// text and nothing around it, finite, and representable as given.  A
// double below the smallest normal one (1e-400 would read as 0, 1e-310
// keeps a few digits) is refused rather than silently changed, and so is a
// whole number beyond 64 bits.  One reader for every number a user types,
// on a command line, in a --vary or --at list or through the C interface.
#pragma once

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace morvel::text {

// A leading '+' is the number itself, as a user may write it; any other
// sign, blank or trailing text is not.
inline std::string_view unsigned_plus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+')
    text.remove_prefix(1);
  return text;
}

// Reads a double from the whole of text; on failure returns false and why
// says what is wrong with it.
inline bool read_real(std::string_view text, double &value, std::string &why) {
  if (text.empty()) {
    why = "no number given";
    return false;
  }
  const std::string_view digits = unsigned_plus(text);
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    why = "not a number";
    return false;
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars says which way only through the exponent: a large
    // magnitude overflows, a small one underflows.
    const std::string_view::size_type e = digits.find_first_of("eE");
    const bool small = e != std::string_view::npos && digits.substr(e + 1).starts_with('-');
    why = small ? "too small: below 2.2250738585072014e-308, the smallest normal double, it "
                  "would not read as given"
                : "too large: beyond 1.7976931348623157e+308, the largest double";
    return false;
  }
  if (!std::isfinite(v)) {
    why = "must be a finite number";
    return false;
  }
  if (v != 0 && std::fabs(v) < DBL_MIN) {
    why = "too small: below 2.2250738585072014e-308, the smallest normal double, it would not "
          "read as given";
    return false;
  }
  value = v;
  return true;
}

// Reads a whole number from the whole of text, between low and high.
inline bool read_whole(std::string_view text, std::int64_t &value, std::string &why,
                       std::int64_t low = INT64_MIN, std::int64_t high = INT64_MAX) {
  if (text.empty()) {
    why = "no number given";
    return false;
  }
  const std::string_view digits = unsigned_plus(text);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
    why = "beyond the 64-bit whole numbers, -9223372036854775808 to 9223372036854775807";
    return false;
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    double real = 0;
    std::string ignored;
    why = read_real(text, real, ignored) ? "must be a whole number" : "not a number";
    return false;
  }
  if (v < low || v > high) {
    why = "must lie between " + std::to_string(low) + " and " + std::to_string(high);
    return false;
  }
  value = v;
  return true;
}

// A seed of the random draws (or another count of 64 bits): a whole
// number, unsigned, in decimal digits and nothing else.
inline constexpr const char *seed_range = "must be a whole number from 0 to 18446744073709551615";
inline bool read_seed(std::string_view text, std::uint64_t &value) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return false;
  value = v;
  return true;
}

// The same reading where only whether the text is a number matters.
inline bool parse_number(std::string_view text, double &value) {
  std::string why;
  return read_real(text, value, why);
}

// The refusal of an option's value: "--T '1e400': too large: ...".
inline std::string option_refusal(std::string_view option, std::string_view text,
                                  const std::string &why) {
  return std::string(option) + " '" + std::string(text) + "': " + why;
}

} // namespace morvel::text
