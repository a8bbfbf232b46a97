/*
 * Turns a request's text options into a Problem the search can run, or into a Refusal that holds
 * the item at fault, its index, its text and the reason. read works in a fixed order: free fields,
 * their tolerances, the objective, the limits, the settings, then check, and it stops at the first
 * refusal. The free fields come first because an objective or limit may name one of them. Figures
 * are held as indices into one list, the row's figures followed by the free fields' values, which
 * point_figures builds and free_figure maps back. The last part depends on whether NLopt is built
 * in: with it, check resolves the algorithm's name and tries it out on an NLopt object.
 */
#include "study/optimize_problem.hpp"

#include "text/decimal.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"

#include "study/settings.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <ranges>
#include <type_traits>
#include <utility>

#if defined(MORVEL_HAVE_NLOPT)
#include <nlopt.h>
#endif

namespace morvel::reactor::optimize {

namespace {

std::string text_of(double v) { return text::shortest(v); }

// Whether a figure is one of the bed's: the export calls and the wall
// time are the run's cost, not its outcome.
bool bed_figure(std::string_view name) { return name != "calls" && name != "wall_s"; }

} // namespace

// Keeps the order of figure_names and drops the names find_figure would refuse, so that an error
// message offers only names that can be given.
std::vector<std::string> figure_choices(const std::vector<double> &at) {
  std::vector<std::string> names;
  for (std::string &n : study::figure_names(at))
    if (bed_figure(n))
      names.push_back(std::move(n));
  return names;
}

bool find_figure(std::string_view name, const std::vector<double> &at, std::string_view option,
                 std::size_t &index, std::string &error) {
  // The index counts in the full list, with calls and wall_s included, because it is used on a
  // whole row. An index into figure_choices would point at the wrong figure after either of them.
  const std::vector<std::string> all = study::figure_names(at);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == name && bed_figure(name)) {
      index = i;
      return true;
    }
  error = std::string(option) + " " + std::string(name) + ": '" + std::string(name) +
          "' is not a figure of the row; the figures are " + text::joined(figure_choices(at), ", ");
  return false;
}

// Puts a refusal into words with the option names a front end gives through name, so that the
// refusal itself never spells an option. Where with is set, the reason is made of three pieces: a
// why ending in "(give it a box with ", the option's name, and an after of ")".
std::string words(const Refusal &r, const Names &name) {
  using Item = Refusal::Item;
  std::string why = r.why;
  if (r.with != Item::none)
    why += name(r.with) + r.after;
  // An index of none means that no free field was given at all, so there is no text to quote. A
  // fault in one given field has its index and takes the general form at the end.
  if (r.item == Item::free && r.index == Refusal::none)
    return "give at least one " + name(Item::free) + " FIELD=LOW:HIGH";
  if (r.item == Item::objective)
    return "give one objective: " + name(Item::maximize) + " FIGURE or " +
           name(Item::minimize) + " FIGURE" + (why.empty() ? "" : " (" + why + ")");
  return name(r.item) + " " + r.text + ": " + why;
}

namespace {

using Item = Refusal::Item;

// Always returns false, so that a parser can fill in the refusal and leave in one statement. The
// parsers of a single option pass index 0; the loops in read_free and read_objective then set the
// option's real place.
bool refuse(Refusal &out, Item item, std::size_t index, std::string_view text, std::string why,
            Item with = Item::none, std::string after = {}) {
  out = Refusal{item, index, std::string(text), std::move(why), with, std::move(after)};
  return false;
}

// At least one free field, and each field free once.
bool free_once(const Problem &p, Refusal &refusal) {
  if (p.free.empty())
    return refuse(refusal, Item::free, Refusal::none, "", "");
  // Compares each field with the ones before it, so the later of two is refused and the earlier
  // quoted. With fields A, B, A the refusal has index 2 and quotes the text of index 0.
  for (std::size_t i = 0; i < p.free.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (p.free[i].field == p.free[j].field)
        return refuse(refusal, Item::free, i, p.free[i].text,
                      p.free[i].field->name() + " is free twice (", Item::free,
                      " " + p.free[j].text + ")");
  return true;
}

// The field that FIELD=... names, or null with why.
const Field *named_field(std::string_view text, std::string &why) {
  return assigned_field(text, "", why);
}

// The index among point_figures of a figure of the row or of a free field;
// false with why, not_free where the name is a case field without a box
// (why then ends where the option that gives one is named).
bool find_point_figure(std::string_view name, const std::vector<double> &at,
                       const std::vector<Free> &free, std::size_t &index, std::string &why,
                       bool &not_free) {
  not_free = false;
  // Free fields are looked up before the row, so a free field's name wins over a figure of the
  // same name. Their indices follow the row's: with 12 figures in the row, the second free field
  // (j = 1) gets 12 + 1 = 13.
  for (std::size_t j = 0; j < free.size(); ++j)
    if (free[j].field->name() == name) {
      index = study::figure_names(at).size() + j;
      return true;
    }
  if (find_figure(name, at, "", index, why))
    return true;
  std::string ignored;
  if (const Field *f = field_named(name, ignored)) {
    not_free = true;
    why = f->name() + " is not a free field (give it a box with ";
    return false;
  }
  // find_figure was called with an empty option, so its message opens with the name and ": ". That
  // opening is cut here because words puts the option and the text in front itself.
  why = why.substr(why.find(": ") + 2);
  return false;
}

} // namespace

// An index past the row's figures is a free field's value, which every case has, so it applies
// without asking. For a figure of the row, an empty refusal text means that it applies to the base
// case.
bool figure_applies(const Case &base, const std::vector<double> &at, std::size_t index,
                    std::string &why) {
  const std::vector<std::string> names = study::figure_names(at);
  if (index >= names.size())
    return true;
  why = study::figure_refusal(names[index], base);
  return why.empty();
}

// Reads FIELD=LOW:HIGH. Only a true return leaves out complete: a refusal can come after the field
// or the bounds have been stored.
bool parse_free(std::string_view text, const Case &base, Free &out, Refusal &refusal) {
  out = Free{};
  out.text = std::string(text);
  const std::size_t eq = text.find('=');
  std::string why;
  out.field = named_field(text, why);
  if (!out.field)
    return refuse(refusal, Item::free, 0, text, why);
  const std::string name = out.field->name();
  if (out.field->whole)
    return refuse(refusal, Item::free, 0, text,
                  name + " takes whole numbers only, and the optimiser moves a field "
                         "continuously; vary it with sweep instead");
  // Text without "=" gives an empty box, which has no colon and so gets the same refusal as a
  // malformed one. A second colon is refused too, so 1:2:3 is not read as 1 and "2:3".
  const std::string_view box = eq == text.npos ? std::string_view() : text.substr(eq + 1);
  const std::size_t colon = box.find(':');
  if (colon == box.npos || box.find(':', colon + 1) != box.npos)
    return refuse(refusal, Item::free, 0, text, "give the box as " + name + "=LOW:HIGH");
  for (const auto &[end, value] : {std::pair{box.substr(0, colon), &out.low},
                                    std::pair{box.substr(colon + 1), &out.high}})
    if (!text::read_real(end, *value, why))
      return refuse(refusal, Item::free, 0, text, "'" + std::string(end) + "': " + why);
  // Written as a negated "less than" so that equal bounds, and a NaN if one were read, are refused
  // along with reversed ones.
  if (!(out.low < out.high))
    return refuse(refusal, Item::free, 0, text,
                  "the box is empty: LOW (" + text_of(out.low) + ") must lie below HIGH (" +
                      text_of(out.high) + ")");
  // Each bound in the case as a whole: its range, and what the rest of the
  // case must hold for it (a coke limit ends a cycle, which needs one).
  for (double v : {out.low, out.high}) {
    // A fresh copy of the base for each bound, so that neither trial sees the other's value; the
    // other fields stay as the base has them.
    Case c = base;
    out.field->set(c, v);
    const std::string fault = setting_fault(c, *out.field);
    if (!fault.empty())
      return refuse(refusal, Item::free, 0, text,
                    "the bound " + text_of(v) +
                        (field_fault(*out.field, c).empty() ? ": "
                                                            : " is outside the field's range: ") +
                        fault);
  }
  // The default tolerance is a thousandth of the box: 300:500 gives 0.2. parse_xtol replaces it
  // where one is given.
  out.xtol = (out.high - out.low) / 1000;
  return true;
}

// Needs the free fields already read, since it looks the field up among them and measures the step
// against its box. Where a field is given twice, the later step replaces the earlier.
bool parse_xtol(std::string_view text, std::vector<Free> &free, Refusal &refusal) {
  const std::size_t eq = text.find('=');
  std::string why;
  const Field *f = named_field(text, why);
  if (!f)
    return refuse(refusal, Item::xtol, 0, text, why);
  Free *which = nullptr;
  for (Free &x : free)
    if (x.field == f)
      which = &x;
  if (!which)
    return refuse(refusal, Item::xtol, 0, text,
                  f->name() + " is not a free field (give it a box with ", Item::free, ")");
  double dx = 0;
  if (eq == text.npos || !text::read_real(text.substr(eq + 1), dx, why) || !(dx > 0))
    return refuse(refusal, Item::xtol, 0, text,
                  "give a positive step in the field's unit, " + f->name() + "=DX" +
                      (eq == text.npos || why.empty() ? "" : " (" + why + ")"));
  // A step must be smaller than the box: for 300:500 a step of 200 is refused and 199 is taken.
  if (dx >= which->high - which->low)
    return refuse(refusal, Item::xtol, 0, text,
                  "the tolerance is as wide as the box (" + which->text + ") or wider");
  which->xtol = dx;
  which->xtol_given = true;
  return true;
}

// Splits the text at the operator: "A<=5" gives the figure "A", at_most true and the value 5. "<="
// is looked for first, and ">=" only where there is none. The figure's name is taken as it stands
// before the operator, with nothing trimmed.
bool parse_limit(std::string_view text, const Case &base, const std::vector<double> &at,
                 Limit &out, Refusal &refusal, const std::vector<Free> &free) {
  out = Limit{};
  out.text = std::string(text);
  std::size_t op = text.find("<=");
  out.at_most = true;
  if (op == text.npos) {
    op = text.find(">=");
    out.at_most = false;
  }
  if (op == text.npos)
    return refuse(refusal, Item::subject_to, 0, text,
                  "give a limit as FIGURE<=VALUE or FIGURE>=VALUE");
  out.figure = std::string(text.substr(0, op));
  std::string why;
  bool not_free = false;
  // The limit may be on a figure of the row or on a free field. A case field without a box is
  // refused with a reason left open, which the option's name and ")" complete.
  if (!find_point_figure(out.figure, at, free, out.index, why, not_free))
    return refuse(refusal, Item::subject_to, 0, text, why, not_free ? Item::free : Item::none,
                  not_free ? ")" : "");
  if (!figure_applies(base, at, out.index, why))
    return refuse(refusal, Item::subject_to, 0, text, why);
  if (!text::read_real(text.substr(op + 2), out.value, why))
    return refuse(refusal, Item::subject_to, 0, text,
                  "'" + std::string(text.substr(op + 2)) + "': " + why);
  return true;
}

namespace {

// Each step of read, in its order; false with the item at fault.

bool read_free(const Request &r, Problem &p, Refusal &refusal) {
  // Caught before the loop so that the refusal has the index none, which words turns into "give at
  // least one".
  if (r.free.empty())
    return refuse(refusal, Item::free, Refusal::none, "", "");
  for (std::size_t j = 0; j < r.free.size(); ++j) {
    Free f;
    if (!parse_free(r.free[j], p.base, f, refusal)) {
      refusal.index = j;
      return false;
    }
    p.free.push_back(std::move(f));
  }
  // Comes before the tolerances because parse_xtol expects one entry per field; with two it would
  // set the last only.
  if (!free_once(p, refusal))
    return false;
  for (std::size_t j = 0; j < r.xtol.size(); ++j)
    if (!parse_xtol(r.xtol[j], p.free, refusal)) {
      refusal.index = j;
      return false;
    }
  return true;
}

bool read_objective(const Request &r, Problem &p, Refusal &refusal) {
  // The two are equal when both are given or neither is, and both cases are refused. The reason is
  // empty for neither, and words then leaves out the brackets.
  if (r.maximize.has_value() == r.minimize.has_value())
    return refuse(refusal, Item::objective, 0, "", r.maximize ? "both are given" : "");
  p.maximize = r.maximize.has_value();
  p.objective_name = p.maximize ? *r.maximize : *r.minimize;
  const Item item = p.maximize ? Item::maximize : Item::minimize;
  std::string why;
  bool not_free = false;
  if (!find_point_figure(p.objective_name, p.at, p.free, p.objective, why, not_free))
    return refuse(refusal, item, 0, p.objective_name, why, not_free ? Item::free : Item::none,
                  not_free ? ")" : "");
  if (!figure_applies(p.base, p.at, p.objective, why))
    return refuse(refusal, item, 0, p.objective_name, why);
  for (std::size_t i = 0; i < r.subject_to.size(); ++i) {
    Limit l;
    if (!parse_limit(r.subject_to[i], p.base, p.at, l, refusal, p.free)) {
      refusal.index = i;
      return false;
    }
    p.limits.push_back(std::move(l));
  }
  return true;
}

// An option that was not given leaves the Problem's default in place. The test on ftol is written
// as a negation so that a NaN would be refused as well as zero and negative values.
bool read_settings(const Request &r, Problem &p, Refusal &refusal) {
  std::string why;
  if (r.ftol && (!text::read_real(*r.ftol, p.ftol, why) || !(p.ftol > 0)))
    return refuse(refusal, Item::ftol, 0, *r.ftol,
                  "give a positive tolerance in the objective's unit" +
                      (why.empty() ? "" : " (" + why + ")"));
  if (r.seed && !text::read_seed(*r.seed, p.seed))
    return refuse(refusal, Item::seed, 0, *r.seed, text::seed_range);
  if (r.starts) {
    std::int64_t k = 0;
    if (!text::read_whole(*r.starts, k, why, 1, static_cast<std::int64_t>(max_starts)))
      return refuse(refusal, Item::starts, 0, *r.starts,
                    "must be a whole number from 1 to " + std::to_string(max_starts));
    p.starts = static_cast<std::size_t>(k);
  }
  if (r.parallel && *r.parallel != "starts" && *r.parallel != "points")
    return refuse(refusal, Item::parallel, 0, *r.parallel, "must be starts or points");
  p.parallel = r.parallel && *r.parallel == "points" ? Parallel::points : Parallel::starts;
  if (r.algorithm)
    p.algorithm = *r.algorithm;
  return true;
}

} // namespace

// Clears out first, so nothing of an earlier problem remains. The chain stops at the first false,
// which leaves out partly filled and refusal describing that one fault; out is to be used only
// after true.
bool read(const Request &r, const Case &base, const std::vector<double> &at, Problem &out,
          Refusal &refusal) {
  out = Problem{};
  out.base = base;
  out.at = at;
  return read_free(r, out, refusal) && read_objective(r, out, refusal) &&
         read_settings(r, out, refusal) && check(out, refusal);
}

// The search's own three columns, start, iteration and point, come after those of the case study,
// so a front end's rows must end with them in this order.
std::vector<std::string> row_names(const Problem &p) {
  std::vector<const Field *> fields;
  for (const Free &f : p.free)
    fields.push_back(f.field);
  std::vector<std::string> names = study::column_names(fields, p.at);
  for (const char *name : {"start", "iteration", "point"})
    names.emplace_back(name);
  return names;
}

// Sets the layout that the indices of the objective and the limits rely on: the row first, then
// the free fields' values in the order of p.free. A change here needs the same change in
// find_point_figure and free_figure.
std::vector<double> point_figures(std::vector<double> row, const std::vector<double> &x) {
  row.insert(row.end(), x.begin(), x.end());
  return row;
}

// Stops at the shorter of the two lists, so a field without a value in x keeps the base's.
Case point_case(const Problem &p, const std::vector<double> &x) {
  Case c = p.base;
  for (std::size_t j = 0; j < p.free.size() && j < x.size(); ++j)
    p.free[j].field->set(c, x[j]);
  return c;
}

// Undoes the offset find_point_figure adds. With 12 figures in the row and 2 free fields, 13 gives
// field 1, while 5 (a figure of the row) and 14 (past the end) give none. The first test also
// keeps the unsigned subtraction from wrapping.
std::size_t free_figure(const Problem &p, std::size_t index) {
  const std::size_t row = study::figure_names(p.at).size();
  return index >= row && index - row < p.free.size() ? index - row : Refusal::none;
}

std::string no_optimum(const Problem &p, double least_violation, std::size_t least_violated,
                       double least_violation_value, const std::vector<double> &least_violation_x,
                       const std::function<std::string(double)> &number,
                       const std::function<std::string(std::size_t, double)> &value) {
  // A least violation that is not finite means that no point's limits could be measured, so there
  // is no nearest miss to report and the message speaks of the cases instead.
  if (p.limits.empty() || !std::isfinite(least_violation) || least_violated >= p.limits.size())
    return "no start reached a case that ran to its end with " + p.objective_name +
           " defined; no optimum is claimed (the rows say why each case stopped)";
  const Limit &l = p.limits[least_violated];
  char share[32];
  // The violation is a share of the limit, shown as a percentage to three digits: 0.03127 becomes
  // "3.13".
  std::snprintf(share, sizeof share, "%.3g", least_violation * 100);
  const auto point = [&](std::size_t j) {
    return p.free[j].field->name() + " = " + value(j, least_violation_x[j]);
  };
  const std::string at = text::joined(
      std::views::iota(std::size_t{0}, std::min(p.free.size(), least_violation_x.size())), ", ",
      point);
  return "no point of the box meets the limits: the least violation found is " + l.figure +
         " = " + number(least_violation_value) + " against " + l.text + " (" + share +
         " % of the limit), at " + at + "; no optimum is claimed";
}

#if !defined(MORVEL_HAVE_NLOPT)

bool available() { return false; }

// Refuses every problem in a build without NLopt. read calls it last, so a mistake in another
// option is still reported ahead of this.
bool check(Problem &p, Refusal &refusal) {
  return refuse(refusal, Item::algorithm, 0, p.algorithm, missing);
}

#else

bool available() { return true; }

namespace {

std::string upper(std::string_view s) {
  std::string u(s);
  // The cast to unsigned char is needed because toupper is undefined for a negative char, which a
  // byte outside ASCII can be.
  for (char &ch : u)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

// NLopt's names start with their kind: LD_ is local with derivatives, LN_ local without. The
// global ones start otherwise and drop out.
bool local(std::string_view name) {
  return (name.starts_with("LD_") || name.starts_with("LN_")) &&
         name.find("AUGLAG") == name.npos; // those need a second method of their own
}

// Local algorithms the search does not run, and why: an answer must be the
// same in every run and every point a case the box allows.
constexpr std::pair<std::string_view, std::string_view> not_kept[] = {
    {"LN_PRAXIS", "draws random directions, so that two runs give two answers, and asks for "
                  "points outside the box and NaN ones"},
    {"LN_NEWUOA", "leaves the box (LN_NEWUOA_BOUND keeps to it)"},
    {"LD_LBFGS_NOCEDAL", "is not built into this NLopt"},
};

std::string_view not_kept_why(std::string_view name) {
  for (const auto &[n, why] : not_kept)
    if (n == name)
      return why;
  return {};
}

// Asks the NLopt library for its names instead of keeping a list, so that the messages follow the
// one linked in. The algorithms in not_kept are left out.
std::vector<std::string> local_names() {
  std::vector<std::string> names;
  for (int a = 0; a < NLOPT_NUM_ALGORITHMS; ++a) {
    const char *s = nlopt_algorithm_to_string(static_cast<nlopt_algorithm>(a));
    if (s && local(s) && not_kept_why(s).empty())
      names.emplace_back(s);
  }
  return names;
}

// The algorithm a name means: NLopt's own (LD_SLSQP), in any case, with or
// without NLOPT_, or the method's name alone where one local algorithm has
// it (slsqp, cobyla).
bool algorithm_of(std::string_view text, nlopt_algorithm &a, std::string &name) {
  std::string u = upper(text);
  if (u.starts_with("NLOPT_"))
    u.erase(0, 6);
  std::vector<std::string> found;
  for (int i = 0; i < NLOPT_NUM_ALGORITHMS; ++i) {
    const char *s = nlopt_algorithm_to_string(static_cast<nlopt_algorithm>(i));
    const std::string n = s ? s : "";
    // local must be tested first: it guarantees a prefix of three characters, without which
    // substr(3) could throw on an empty name. Algorithms in not_kept still match here, so that
    // check can say why they are not run.
    if (local(n) && (n == u || n.substr(3) == u))
      found.push_back(n);
  }
  // No match and several matches are both refused, so a bare method name that two algorithms share
  // has to be given with its prefix.
  if (found.size() != 1)
    return false;
  name = found[0];
  a = nlopt_algorithm_from_string(name.c_str());
  return static_cast<int>(a) >= 0;
}

// An NLopt object of its own, destroyed with it.
using Opt = std::unique_ptr<std::remove_pointer_t<nlopt_opt>, decltype(&nlopt_destroy)>;

// Exists only so that check can ask NLopt whether an algorithm takes inequality constraints. No
// optimisation is run on that object, so the zeros are never used.
void dummy_constraints(unsigned m, double *r, unsigned, const double *, double *, void *) {
  for (unsigned i = 0; i < m; ++i)
    r[i] = 0;
}

} // namespace

// Completes a problem as well as checking it: the algorithm's name is replaced with NLopt's own,
// and zero threads or starts get a value. A second call on a problem that passed changes nothing.
bool check(Problem &p, Refusal &refusal) {
  // read has tested this already, but a Problem can also be filled in without read, and the count
  // of free fields is NLopt's dimension below.
  if (!free_once(p, refusal))
    return false;
  nlopt_algorithm a{};
  std::string name;
  if (!algorithm_of(p.algorithm, a, name))
    return refuse(refusal, Item::algorithm, 0, p.algorithm,
                  "not a local algorithm of NLopt; they are " + text::joined(local_names(), ", "));
  if (const std::string_view why = not_kept_why(name); !why.empty())
    return refuse(refusal, Item::algorithm, 0, p.algorithm,
                  name + " " + std::string(why) + "; the search runs " +
                      text::joined(local_names(), ", "));
  // From here on the problem holds NLopt's spelling, so "slsqp" is kept as "LD_SLSQP".
  p.algorithm = name;
  const unsigned n = static_cast<unsigned>(p.free.size());
  const Opt o(nlopt_create(a, n), nlopt_destroy);
  if (!o)
    return refuse(refusal, Item::algorithm, 0, name,
                  "NLopt cannot create it for " + std::to_string(n) + " free fields");
  if (!p.limits.empty()) {
    std::vector<double> tol(p.limits.size(), 1e-8);
    // NLopt returns a negative code where the algorithm cannot take such constraints, so a trial
    // on a throwaway object settles it without a table of capabilities.
    if (nlopt_add_inequality_mconstraint(o.get(), static_cast<unsigned>(p.limits.size()),
                                         dummy_constraints, nullptr, tol.data()) < 0) {
      // The algorithms to suggest are found by the same trial, with the same number of fields and
      // limits, so each one listed has accepted a set of this size.
      std::vector<std::string> takes;
      for (const std::string &l : local_names()) {
        const Opt t(nlopt_create(nlopt_algorithm_from_string(l.c_str()), n), nlopt_destroy);
        if (t && nlopt_add_inequality_mconstraint(t.get(), static_cast<unsigned>(tol.size()),
                                                  dummy_constraints, nullptr, tol.data()) >= 0)
          takes.push_back(l);
      }
      return refuse(refusal, Item::algorithm, 0, name, "takes no limits (", Item::subject_to,
                    "); those that do are " + text::joined(takes, ", "));
    }
  }
  if (p.threads == 0)
    p.threads = 1;
  if (p.starts == 0)
    p.starts = default_starts;
  return true;
}

#endif

} // namespace morvel::reactor::optimize
