/*
 * Holds the table of a case's settings and the checks that decide whether a case can run. Each row
 * ties a section and key to accessors into the Case, a range and the words for its messages, so
 * setting, printing and checking work from one description. The temperatures of an inlet course
 * have no fixed rows: find_field makes a field for "T@time" on demand, in slots shared by the
 * process under a lock. Setters never refuse; a setting that does not suit the case leaves a mark
 * in it, which check_schedule later turns into a message. check_case runs the checks in a fixed
 * order and stops at the first fault.
 */
#include "reactor/case.hpp"
#include "text/decimal.hpp"
#include "text/numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

namespace morvel::reactor {

namespace {

// As an upper end it means no bound, yet an infinite value is still refused, since in_range asks
// for a finite one first.
constexpr double inf = std::numeric_limits<double>::infinity();
// What a getter returns where the case has no such value; it equals nothing, itself included, so
// absence has to be asked of the field and not found by comparing.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The upper end of bed_atol moves with the feed, so the feed has to be checked before it. The
// function's address also marks the row: range_text and field_fault compare high_of with it to
// pick their wording.
double bed_atol_high(const Case &c) { return bed_atol_feed_share_max * feed_total(c); }

// A double as the member's type: a count saturates at the ends of its
// type rather than overflow the conversion (a case file's or a command
// line's count of 2^63 is out of range, and said so, either way).
template <class T> T member_value(double v) {
  // Converting a double that does not fit the integer type is undefined in C++, so both ends are
  // caught before the cast.
  if constexpr (std::is_integral_v<T>) {
    // A power of two, so the double is exact; the largest 64-bit signed integer, one less, would
    // round up to it.
    constexpr double top = 9223372036854775808.0; // 2^63
    static_assert(sizeof(T) == 8);
    // Written as a negation so that a NaN lands here too; the minimum it becomes lies below the
    // cells' lower bound of 1 and is refused there.
    if (!(v > -top))
      return std::numeric_limits<T>::min();
    // Equality counts as too large: 2^63 itself is one past the largest signed 64-bit value.
    if (v >= top)
      return std::numeric_limits<T>::max();
  }
  return static_cast<T>(v);
}

// Accessors of a plain member.
#define MORVEL_MEMBER(m)                                                                 \
  .get = [](const Case &c) { return static_cast<double>(c.m); },                        \
  .set = [](Case &c, double v) { c.m = member_value<std::remove_cvref_t<decltype(c.m)>>(v); }

constexpr const char *flow_why = "a flow must be a finite number, zero or above";
constexpr const char *positive_why = "must be a positive number";

// Each row names what it sets; the rest is false, zero or empty.
const Field table[] = {
    {.section = "feed", .key = "butadiene", MORVEL_MEMBER(feed[0]), .low = 0, .high = inf,
     .unit = " kmol/h", .why = flow_why},
    {.section = "feed", .key = "butene", MORVEL_MEMBER(feed[1]), .low = 0, .high = inf,
     .unit = " kmol/h", .why = flow_why},
    {.section = "feed", .key = "hydrogen", MORVEL_MEMBER(feed[2]), .low = 0, .high = inf,
     .unit = " kmol/h", .why = flow_why},
    {.section = "feed", .key = "nitrogen", MORVEL_MEMBER(feed[3]), .low = 0, .high = inf,
     .unit = " kmol/h", .why = flow_why},
    {.section = "inlet", .key = "T", MORVEL_MEMBER(T_in), .low = T_min, .high = T_max,
     .unit = " K", .note = ", the range of the heat-capacity correlations"},
    // The held conversion's ends (its start is the inlet at t = 0).
    {.section = "inlet", .key = "T.start",
     .get = [](const Case &c) { return c.T_hold_max ? c.T_in : nan; },
     .set = [](Case &c, double v) {
       // Without a hold T_in is the constant inlet, and writing it here would change that
       // silently. The flag is raised instead and check_schedule reports it.
       if (c.T_hold_max)
         c.T_in = v;
       else
         c.T_hold_missing = true;
     },
     .low = T_min, .high = T_max, .unit = " K", .note = ", the range of the heat-capacity correlations",
     .about = "the inlet temperature a held conversion starts from, at t = 0, K",
     .optional = true, .present = [](const Case &c) { return c.T_hold_max.has_value(); }},
    {.section = "inlet", .key = "T.max",
     .get = [](const Case &c) { return c.T_hold_max.value_or(nan); },
     .set = [](Case &c, double v) {
       // Giving T_hold_max a value where there is none would itself turn the case into a held
       // conversion, so the setter only replaces one that exists.
       if (c.T_hold_max)
         c.T_hold_max = v;
       else
         c.T_hold_missing = true;
     },
     .low = T_min, .high = T_max, .unit = " K", .note = ", the range of the heat-capacity correlations",
     .about = "the highest inlet temperature a held conversion raises the inlet to, K",
     .optional = true, .present = [](const Case &c) { return c.T_hold_max.has_value(); }},
    {.section = "inlet", .key = "P", MORVEL_MEMBER(P_in), .low = 0, .high = inf,
     .low_open = true, .unit = " atm", .why = positive_why},
    {.section = "bed", .key = "mass", MORVEL_MEMBER(mass), .low = 0, .high = inf, .unit = " kg",
     .why = "the catalyst mass must be zero or above", .least_nonzero = mass_min},
    {.section = "bed", .key = "area", MORVEL_MEMBER(area), .low = 0, .high = inf,
     .low_open = true, .unit = " m2", .why = positive_why},
    {.section = "bed", .key = "particle_diameter", MORVEL_MEMBER(particle_diameter), .low = 0,
     .high = inf, .low_open = true, .unit = " m", .why = positive_why},
    {.section = "bed", .key = "void_fraction", MORVEL_MEMBER(void_fraction), .low = 0,
     .high = 1, .low_open = true, .high_open = true, .why = "must lie between 0 and 1"},
    {.section = "bed", .key = "bulk_density", MORVEL_MEMBER(bulk_density), .low = 0,
     .high = inf, .low_open = true, .unit = " kg/m3", .why = positive_why},
    {.section = "cycle", .key = "regeneration",
     .get = [](const Case &c) { return c.regeneration.value_or(nan); },
     .set = [](Case &c, double v) { c.regeneration = v; }, .low = regeneration_min,
     .high = inf, .unit = " h",
     .why = "must be a positive number of hours off stream; leave the key out for no cycle",
     .below_why = "a shorter cycle's best time on stream is lost in the time integration's "
                  "rounding (below about 1e-18 h it is noise), and no regeneration is so quick",
     .about = "hours a cycle spends off stream, after which the catalyst is fresh",
     .optional = true, .present = [](const Case &c) { return c.regeneration.has_value(); }},
    {.section = "cycle", .key = "coke_limit",
     .get = [](const Case &c) { return c.coke_limit.value_or(nan); },
     .set = [](Case &c, double v) { c.coke_limit = v; }, .low = 0, .high = inf,
     .low_open = true, .unit = " kmol C/kg cat",
     .why = "must be a positive coke content; leave the key out for no limit",
     .about = "the coke at its peak along the bed that ends a cycle, if before its best time",
     .optional = true, .present = [](const Case &c) { return c.coke_limit.has_value(); }},
    {.section = "cycle", .key = "on_stream",
     .get = [](const Case &c) { return c.on_stream.value_or(nan); },
     .set = [](Case &c, double v) { c.on_stream = v; }, .low = min_time_step, .high = time_max,
     .unit = " h",
     .below_why = "the time integration cannot resolve a shorter time on stream",
     .about = "hours on stream that end a cycle, instead of its best time",
     .optional = true, .present = [](const Case &c) { return c.on_stream.has_value(); }},
    {.section = "solver", .key = "cells", MORVEL_MEMBER(cells), .whole = true, .low = 1,
     .high = static_cast<double>(cells_max), .about = "coke cells along the bed"},
    {.section = "solver", .key = "bed_rtol", MORVEL_MEMBER(bed_rtol), .low = rtol_min,
     .high = rtol_max, .about = "relative tolerance along the bed"},
    {.section = "solver", .key = "bed_atol", MORVEL_MEMBER(bed_atol), .low = 0, .high = inf,
     .unit = " kmol/h", .about = "absolute tolerance of the flows (0: 1e-10 of the total feed)",
     .high_of = bed_atol_high, .least_nonzero = atol_min,
     .zero_means = "1e-10 of the total feed"},
    {.section = "solver", .key = "time_rtol", MORVEL_MEMBER(time_rtol), .low = rtol_min,
     .high = rtol_max, .about = "relative tolerance in time, of the coke and the amounts made"},
    {.section = "solver", .key = "time_atol", MORVEL_MEMBER(time_atol), .low = atol_min,
     .high = time_atol_max, .unit = " kmol C/kg cat", .about = "absolute tolerance of the coke"},
};

#undef MORVEL_MEMBER

// Hours as a reader pictures them: "3.6 us", "114 years".
std::string hours_text(double h) {
  char buf[32];
  // The largest unit that gives at least 1 is chosen: 1e6 h is 1e6 / 8766 = 114 years, 0.01 h is
  // 36 s, and 1e-9 h is 3.6e-6 s, so 3.6 us.
  if (h >= 8766) // a year of 365.25 days
    std::snprintf(buf, sizeof buf, "%.3g years", h / 8766);
  else if (h >= 1)
    std::snprintf(buf, sizeof buf, "%.3g h", h);
  else if (h * 3600 >= 1)
    std::snprintf(buf, sizeof buf, "%.3g s", h * 3600);
  else
    std::snprintf(buf, sizeof buf, "%.3g us", h * 3.6e9);
  return buf;
}

std::string value_text(const Field &f, double v) {
  // The bound keeps the cast to long long defined. A count beyond it, or a NaN, which fails the
  // comparison, is written as a real instead.
  if (f.whole && std::fabs(v) < 9223372036854775808.0) // 2^63
    return std::to_string(static_cast<long long>(v));
  return toml_number(v);
}

// Whether v lies in the field's range, with an open end excluding the bound itself: a void
// fraction of 0 or 1 fails, a feed flow of 0 passes. The upper end is asked for with the case, as
// it may depend on it. A NaN or an infinity is out of range whatever the bounds.
bool in_range(const Field &f, const Case &c, double v) {
  const double hi = f.upper(c);
  return std::isfinite(v) && (f.low_open ? v > f.low : v >= f.low) &&
         (f.high_open ? v < hi : v <= hi);
}

// Puts the field's name and value before what field_fault says. On success error is left as it
// was, so the return value, not the text, tells the outcome.
bool check_field(const Field &f, const Case &c, std::string &error) {
  const std::string fault = field_fault(f, c);
  if (fault.empty())
    return true;
  error = f.name() + " = " + value_text(f, f.get(c)) + ": " + fault;
  return false;
}
// Accepts a non-empty list of rising output times, from zero to time_max. The tests build on each
// other: once a time is known to be finite, the comparisons with its neighbour need no care for
// NaN.
bool check_times(const std::vector<double> &times, std::string &error) {
  if (times.empty()) {
    error = "run.times: the list is empty";
    return false;
  }
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double t = times[i];
    const std::string at = "run.times[" + std::to_string(i) + "] = " + toml_number(t);
    if (!std::isfinite(t) || t < 0) {
      error = at + ": a time must be finite, zero or above";
      return false;
    }
    if (t > time_max) {
      error = at + ": a time on stream must be at most " + toml_number(time_max) + " h (" +
              hours_text(time_max) + "), when a bed is long spent";
      return false;
    }
    // A repeated time fails here as well, with a message of its own, so the spacing test below
    // only meets times that do rise.
    if (i > 0 && !(t > times[i - 1])) {
      error = at + ": the times must increase, and it follows " + toml_number(times[i - 1]);
      return false;
    }
    // Output times closer than this cannot be told apart by the time
    // integration (its steps and their rounding), and nothing in the coke
    // moves on that scale.
    if (i > 0 && t - times[i - 1] < std::max(min_time_step, 1e-9 * t)) {
      // The gap needed grows with the time: at t = 1000 h it is 1e-9 * 1000 = 1e-6 h, unless
      // min_time_step is larger.
      error = at + ": follows " + toml_number(times[i - 1]) + " by less than " +
              toml_number(min_time_step) +
              " h (" + hours_text(min_time_step) +
              ") or a billionth of itself; the time integration cannot resolve it";
      return false;
    }
  }
  return true;
}


// The fields of the inlet course's points, inlet.T@t: one slot per time
// named, filled once under the lock and never changed, so that a field
// handed out stays valid for the process.  A slot's accessors find the
// point at its time in the case at hand.
struct PointSlot {
  // Compared exactly with the times of a course's points, so two times that differ in the last bit
  // are two slots.
  double t = 0;
  std::string key; // "T@" and the time
};
// Guards the claiming of slots and the search through them. It is not recursive, so nothing called
// while it is held may come back to point_field or schedule_field_time.
std::mutex slots_lock;
std::array<PointSlot, schedule_fields_max> slot_times; // read without the lock once handed out
// Entry i belongs to slot_times[i]. The array is fixed in size and does not move, which is what
// lets callers keep a pointer to a field and compare fields by address.
std::array<Field, schedule_fields_max> slot_fields;
// Slots are not given back, so schedule_fields_max bounds the distinct times named over the whole
// process, not those of one case.
std::size_t slots_used = 0;

// The pointer goes into the case's own vector and holds only until that course is changed in
// length; null where no point has exactly this time.
InletPoint *point_of(Case &c, double t) {
  for (InletPoint &p : c.T_schedule)
    if (p.t == t)
      return &p;
  return nullptr;
}

// The slot's number is a template argument because an accessor is handed nothing but the case:
// each slot needs a function of its own that knows which time to look for. A case without a point
// at that time gives NaN.
template <std::size_t I> double slot_get(const Case &c) {
  const double t = slot_times[I].t;
  for (const InletPoint &p : c.T_schedule)
    if (p.t == t)
      return p.T;
  return nan;
}
// Changes the temperature of an existing point and never adds one. check_schedule requires T_in to
// equal the first point's temperature, so the two are written together.
template <std::size_t I> void slot_set(Case &c, double v) {
  const double t = slot_times[I].t;
  if (InletPoint *p = point_of(c, t)) {
    p->T = v;
    if (p == &c.T_schedule.front())
      c.T_in = v; // the course's first point is the inlet at t = 0
  } else if (!c.T_point_missing) {
    // Only the first time that found no point is kept, so the message names the setting that went
    // wrong first.
    c.T_point_missing = t;
  }
}
template <std::size_t I> bool slot_present(const Case &c) {
  const double t = slot_times[I].t;
  return std::any_of(c.T_schedule.begin(), c.T_schedule.end(),
                     [&](const InletPoint &p) { return p.t == t; });
}

// Expands over the slot numbers and fills in the three accessors of each slot, the part of a field
// that depends on its number and not on its time.
template <std::size_t... I> void slot_accessors(std::index_sequence<I...>) {
  ((slot_fields[I].get = slot_get<I>, slot_fields[I].set = slot_set<I>,
    slot_fields[I].present = slot_present<I>),
   ...);
}

// Finds the field for a time, or claims the next free slot for it. Different spellings of one
// number, such as "5" and "5.0", meet in one slot because the parsed value is compared, not the
// text. Null means the text is no finite time of zero or above, or that the slots are used up.
const Field *point_field(std::string_view time_text) {
  double t = 0;
  std::string why;
  if (!text::read_real(time_text, t, why) || !std::isfinite(t) || t < 0)
    return nullptr;
  if (t == 0)
    t = 0.0; // -0 names the first point too
  const std::lock_guard<std::mutex> hold(slots_lock);
  for (std::size_t i = 0; i < slots_used; ++i)
    if (slot_times[i].t == t)
      return &slot_fields[i];
  if (slots_used == schedule_fields_max)
    return nullptr;
  // The accessors of all the slots are set at the first claim, before any slot field has been
  // handed out; later claims leave them alone.
  if (slots_used == 0)
    slot_accessors(std::make_index_sequence<schedule_fields_max>{});
  slot_times[slots_used] = {t, "T@" + text::shortest(t)};
  Field &f = slot_fields[slots_used];
  // Called with the lock held, which works only because "T" is a row of the table: a key starting
  // with "T@" would come back here and wait for the same lock.
  const Field &T = *find_field("inlet", "T");
  f.section = T.section;
  f.key = slot_times[slots_used].key;
  f.low = T.low;
  f.high = T.high;
  f.unit = T.unit;
  f.note = T.note;
  f.about = "the inlet temperature at this point of its course over time on stream, K";
  // Counted last, when the field is complete, since the searches look only at slots below this
  // number.
  ++slots_used;
  return &f;
}

std::string points_text(const Case &c) {
  std::string s;
  for (const InletPoint &p : c.T_schedule)
    s += (s.empty() ? "" : ", ") + text::shortest(p.t);
  return s;
}

// Needs T_point_missing to be set, as it is read without a test.
std::string point_missing_fault(const Case &c) {
  const std::string t = text::shortest(*c.T_point_missing);
  if (c.T_schedule.empty())
    return "the case's inlet temperature is a constant, with no course over time on stream "
           "to have a point at t = " + t + " h";
  return "the inlet's course has no point at t = " + t + " h; its points are at " +
         points_text(c) + " h";
}

// Needs a course with at least one point, as it names the first.
std::string constant_on_course_fault(const Case &c) {
  return "the inlet temperature is a course over time on stream here; set its points instead "
         "(inlet.T@" + text::shortest(c.T_schedule.front().t) + " and the others, at " +
         points_text(c) + " h)";
}

// Where the held conversion's highest inlet lies below its start, both in
// range.
std::string hold_fault(const Case &c) {
  if (!c.T_hold_max)
    return "";
  const double top = *c.T_hold_max, start = c.T_in;
  // With top below start, these two tests place both within T_min to T_max. Where either is
  // outside, this stays silent and the range check of that field speaks instead.
  if (top < start && top >= T_min && start <= T_max)
    return "must be at least the start, inlet.T.start = " + toml_number(start) + " K";
  return "";
}

// The inlet's course: the pairs themselves, their times and their
// temperatures, each pair at fault named.
bool check_schedule(const Case &c, std::string &error, const Field **at) {
  const std::vector<InletPoint> &course = c.T_schedule;
  // The marks left by the setters come before the course itself, since a case can carry them with
  // no course at all and would otherwise pass at the test for an empty one.
  if (c.T_hold_missing || (c.T_hold_max && !course.empty())) {
    error = c.T_hold_missing
                ? "inlet.T.start, inlet.T.max: the case's inlet is not held to a conversion; "
                  "give T = { start = ..., hold = \"conversion\", max = ... } under [inlet]"
                : "inlet.T: a course over time on stream and a held conversion at once";
    return false;
  }
  // The second feed flow is the butene, and a conversion of it has no meaning without any. The
  // negated comparison refuses a NaN flow too.
  if (c.T_hold_max && !(c.feed[1] > 0)) {
    error = "inlet.T: a held conversion is of butene, and the feed has none";
    return false;
  }
  if (!hold_fault(c).empty()) {
    error = "inlet.T.max = " + toml_number(*c.T_hold_max) + ": " + hold_fault(c);
    if (at)
      *at = find_field("inlet", "T.max");
    return false;
  }
  if (c.T_point_missing) {
    const std::string t = text::shortest(*c.T_point_missing);
    // The time was recorded by slot_set, so a slot for it exists already and the lookup does not
    // depend on one being free.
    const Field *point = find_field("inlet", "T@" + t);
    error = point->name() + ": " + point_missing_fault(c);
    if (at)
      *at = point;
    return false;
  }
  if (course.empty())
    return true;
  const Field &T = *find_field("inlet", "T");
  if (course.size() > schedule_points_max) {
    error = "inlet.T: " + std::to_string(course.size()) + " pairs, more than the " +
            std::to_string(schedule_points_max) +
            " a course may have: the time integration stops at each point where it turns, "
            "and past that many the stops cost more than the run";
    return false;
  }
  // The first time must be 0 and each later one must rise, which rules out negative and repeated
  // times without a test for them. Pairs are counted from 1 in the messages.
  for (std::size_t i = 0; i < course.size(); ++i) {
    const InletPoint &p = course[i];
    const std::string pair = "inlet.T: pair " + std::to_string(i + 1) + " [" + toml_number(p.t) +
                             ", " + toml_number(p.T) + "]: ";
    // A NaN is unequal to 0, so it is refused here for the first pair and by the finite test for
    // the others.
    if (i == 0 && p.t != 0) {
      error = pair + "the first pair is the inlet at t = 0, so its time must be 0.0";
      return false;
    }
    if (!std::isfinite(p.t) || p.t > time_max) {
      error = pair + "a time on stream must be finite and at most " + toml_number(time_max) +
              " h (" + hours_text(time_max) + ")";
      return false;
    }
    if (i > 0 && !(p.t > course[i - 1].t)) {
      error = pair + "the times must rise, and it follows " + toml_number(course[i - 1].t) + " h";
      return false;
    }
    if (i > 0 && p.t - course[i - 1].t < std::max(min_time_step, 1e-9 * p.t)) {
      error = pair + "follows " + toml_number(course[i - 1].t) + " h by less than " +
              toml_number(min_time_step) +
              " h or a billionth of itself; the time integration cannot resolve it";
      return false;
    }
    // Each point is held to the range of the inlet.T row, so a course and a constant inlet share
    // the same limits and the same note.
    if (!in_range(T, c, p.T)) {
      error = pair + "the temperature must lie between " + value_text(T, T.low) + " and " +
              value_text(T, T.high) + std::string(T.unit) + std::string(T.note);
      // The lookup may claim a slot for this time, and gives null when none is left; a caller then
      // has the message but no field.
      if (at) // the point's field, where a setting gave it
        *at = find_field("inlet", "T@" + text::shortest(p.t));
      return false;
    }
  }
  // Setting inlet.T on a case with a course writes T_in and leaves the points as they are. The
  // mismatch with the first point is how that is noticed; setting the very temperature the first
  // point has changes nothing and passes.
  if (c.T_in != course.front().T) {
    error = "inlet.T = " + toml_number(c.T_in) + ": " + constant_on_course_fault(c);
    if (at)
      *at = &T;
    return false;
  }
  return true;
}

} // namespace

// The rows live as long as the process, so the addresses of fields seen through the span can be
// kept and compared.
std::span<const Field> fields() { return table; }

// Goes by the address of the field, so a copy of a slot's field is not recognised. The NaN for any
// other field equals no time, which lets a caller compare the result without a test. Takes the
// slots' lock, so it must not be called with it held.
double schedule_field_time(const Field &f) {
  const std::lock_guard<std::mutex> hold(slots_lock);
  for (std::size_t i = 0; i < slots_used; ++i)
    if (&f == &slot_fields[i])
      return slot_times[i].t;
  return nan;
}

// Straight lines between the points, the first temperature before them and the last after. Needs
// at least one point and rising times. With points (0 h, 800 K) and (10 h, 850 K), t = 4 gives 800
// + 50 * 0.4 = 820 K.
double course_at(const std::vector<InletPoint> &course, double t) {
  // The segment that holds t: after the last point, the last temperature.
  std::size_t i = 0;
  while (i + 1 < course.size() && course[i + 1].t <= t)
    ++i;
  // Returning a point's own temperature at its time avoids interpolation there, and the first half
  // of the test keeps i + 1 below from running past the end.
  if (i + 1 == course.size() || t <= course[i].t)
    return course[i].T;
  const InletPoint &a = course[i], &b = course[i + 1];
  return a.T + (b.T - a.T) * ((t - a.t) / (b.t - a.t));
}

// The empty course is turned aside here because course_at reads its first point unasked.
double inlet_T_at(const Case &c, double t) {
  return c.T_schedule.empty() ? c.T_in : course_at(c.T_schedule, t);
}

// The times strictly between 0 and t_end where the slope changes. For 800, 850, 900 and 900 K at
// 0, 10, 20 and 30 h the slopes are 5, 5, 0 and, after the last point, 0, so only 20 is returned.
// The slopes are compared exactly, so a difference of mere rounding counts as a turn.
std::vector<double> schedule_turns(const std::vector<InletPoint> &course, double t_end) {
  std::vector<double> turns;
  auto slope = [&](std::size_t i) { // of the segment after point i; 0 after the last
    return i + 1 < course.size()
               ? (course[i + 1].T - course[i].T) / (course[i + 1].t - course[i].t)
               : 0.0;
  };
  // Starts at the second point, as slope(i - 1) needs a segment before it.
  for (std::size_t i = 1; i < course.size(); ++i)
    if (course[i].t > 0 && course[i].t < t_end && slope(i) != slope(i - 1))
      turns.push_back(course[i].t);
  return turns;
}

// Describes the range without a case at hand, so bed_atol's upper end is given as a share of the
// feed rather than as a number.
std::string range_text(const Field &f) {
  if (f.high_of == bed_atol_high)
    return "0.0 (" + std::string(f.zero_means) + ") or " + value_text(f, f.least_nonzero) +
           std::string(f.unit) + " up to " + toml_number(bed_atol_feed_share_max) +
           " of the feed";
  if (std::isinf(f.high))
    return (f.low_open ? "above " : "") + value_text(f, f.low) + std::string(f.unit) +
           (f.low_open ? "" : " or above");
  return value_text(f, f.low) + " to " + value_text(f, f.high) + std::string(f.unit);
}

// The reason this field's value is refused, or an empty string. Faults that involve more of the
// case than the one value come first, since the value may well lie in its own range. Rows are told
// apart by address, so f must be the field itself and not a copy.
std::string field_fault(const Field &f, const Case &c) {
  if (c.T_point_missing && schedule_field_time(f) == *c.T_point_missing)
    return point_missing_fault(c);
  if (&f == find_field("inlet", "T.max") && !hold_fault(c).empty())
    return hold_fault(c);
  if (&f == find_field("inlet", "T") && !c.T_schedule.empty()) {
    // Asked before the pairs, so that a constant set over a course is reported even where a pair
    // is at fault too.
    if (c.T_in != c.T_schedule.front().T)
      return constant_on_course_fault(c);
    std::string error;
    return check_schedule(c, error, nullptr) ? "" : error; // its pairs
  }
  const double v = f.get(c);
  // An optional value that is left out has no fault; its getter's NaN would otherwise fail the
  // range test below.
  if (!f.given(c))
    return "";
  if (!in_range(f, c, v)) {
    // Only a positive value that is merely too small gets this explanation. Zero or a negative
    // number of hours is a different mistake and falls through to the general wording.
    if (!f.below_why.empty() && v > 0 && v < f.low)
      return "must be at least " + value_text(f, f.low) + std::string(f.unit) + " (" +
             hours_text(f.low) + "): " + std::string(f.below_why);
    if (!f.why.empty())
      return std::string(f.why);
    return "must lie between " + value_text(f, f.low) + " and " + value_text(f, f.upper(c)) +
           std::string(f.unit) + std::string(f.note);
  }
  // Zero lies inside the range and has a meaning of its own, while a tiny positive value does not
  // work; the range alone cannot express that gap.
  if (f.least_nonzero > 0 && v != 0 && v < f.least_nonzero)
    return "must be 0.0 (" + std::string(f.zero_means) + ") or at least " +
           toml_number(f.least_nonzero) + std::string(f.unit) +
           (f.high_of == bed_atol_high
                ? std::string(": a tolerance below that is lost in the rounding of the flows")
                : std::string(": the integration along the bed cannot step through so little, "
                              "and the gas would leave it unchanged"));
  return "";
}

std::string coupled_fault(const Field &f, const Case &c) {
  // What ends a cycle means nothing without one: refused, not ignored.
  if (f.section == "cycle" && f.key != "regeneration" && f.given(c) && !has_cycle(c))
    return "ends a cycle, and the case has none: set cycle.regeneration, the hours off stream, "
           "or leave " + std::string(f.key) + " out";
  return "";
}

// The field's own fault goes first: that a value lacks its cycle matters little while the value
// itself is wrong.
std::string value_fault(const Field &f, const Case &c) {
  const std::string own = field_fault(f, c);
  return own.empty() ? coupled_fault(f, c) : own;
}

// The table is searched first, so point_field can look up "T" without coming back to itself.
// Asking for a "T@" key is not a pure lookup: a time not named before takes up a slot for good.
// Null stands for an unknown key, an unreadable time or no slot left.
const Field *find_field(std::string_view section, std::string_view key) {
  for (const Field &f : table)
    if (f.section == section && f.key == key)
      return &f;
  if (section == "inlet" && key.starts_with("T@"))
    return point_field(key.substr(2));
  return nullptr;
}

std::string toml_number(double v) {
  if (v == 0)
    return "0.0"; // either zero: -0.0 is no flow
  return text::shortest_real(v);
}

double feed_total(const Case &c) { return c.feed[0] + c.feed[1] + c.feed[2] + c.feed[3]; }

// Zero stands for the default share of the feed, so code that needs the tolerance has to ask here
// and not read the member.
double bed_atol_of(const Case &c) {
  return c.bed_atol > 0 ? c.bed_atol : bed_atol_feed_share * feed_total(c);
}

// Returns at the first fault, with error set; at, if given, points to the field to blame, or is
// null where the fault belongs to no single field, as with the sum of the flows or the output
// times.
bool check_case(const Case &c, std::string &error, const Field **at) {
  auto fails = [&](const Field &f) {
    if (check_field(f, c, error))
      return false;
    if (at)
      *at = &f;
    return true;
  };
  if (at)
    *at = nullptr;
  // The feed first: the flows' sum bounds the flows' tolerance.
  for (const Field &f : table)
    if (f.section == "feed" && fails(f))
      return false;
  // Flows of zero are allowed one by one, but not all four at once.
  if (!(feed_total(c) > 0)) {
    error = "feed = " + toml_number(feed_total(c)) + ": the flows must sum to a positive flow";
    return false;
  }
  for (const Field &f : table) {
    // A course's temperatures are checked pair by pair, its first as the
    // pair it is.
    const bool course = f.section == "inlet" && f.key == "T";
    // Run at the inlet.T row even when there is no course, because the held conversion and the
    // setters' marks are checked there too.
    if (course && !check_schedule(c, error, at))
      return false;
    // The feed is done and the solver's rows wait for the end. With a course, the inlet.T row was
    // settled by check_schedule just above, so it is not checked twice.
    if (f.section != "feed" && f.section != "solver" && !(course && !c.T_schedule.empty()) &&
        fails(f))
      return false;
  }
  // A pass of its own after the ranges, so that a value out of range is reported as such before it
  // is reported as lacking a cycle.
  for (const Field &f : table)
    if (const std::string why = coupled_fault(f, c); !why.empty()) {
      error = f.name() + " = " + value_text(f, f.get(c)) + ": " + why;
      if (at)
        *at = &f;
      return false;
    }
  if (!check_times(c.times, error))
    return false;
  for (const Field &f : table)
    if (f.section == "solver" && fails(f))
      return false;
  // Comes last because the product is meaningful only once the cells are known to be in range and
  // the times are accepted. Each can be in order alone and still be too much together.
  if (c.keep_profiles && profile_bytes(c) > profile_bytes_max) {
    char size[32];
    std::snprintf(size, sizeof size, "%.3g GB", profile_bytes(c) / 1e9);
    error = "the profiles along the bed of " + std::to_string(c.cells) + " cells at " +
            std::to_string(c.times.size()) + " output times would take " + size +
            " of memory, more than the " + toml_number(profile_bytes_max / 1e9) +
            " GB a run keeps: fewer cells or output times, or a run without a CSV or a plot, "
            "which keeps none";
    return false;
  }
  return true;
}

double profile_bytes(const Case &c) {
  // Counts one place more than there are cells, for each output time: 100 cells at 10 times take
  // 101 * 10 * 64 = 64640 bytes. Converted to double before multiplying, so large counts cannot
  // overflow an integer.
  return (static_cast<double>(c.cells) + 1) * static_cast<double>(c.times.size()) * 64.0;
}

} // namespace morvel::reactor
