/*
 * Turns the option texts of a search into checked fields, boxes, tolerances and limits, then
 * settles the whole request against NLopt. Each parser fills its result through a reference and
 * reports a refusal as false plus an error text that opens with the option and the text as given.
 * Boxes must be read before tolerances, since a tolerance is stored in the box already read for
 * the same field. The final check comes after both, because it compares the fields with one
 * another and tries the algorithm with the actual number of fields and limits. Without NLopt in
 * the build the parsers still work, but the final check refuses every request.
 */
#include "reactor/optimize_problem.hpp"

#include "text/decimal.hpp"
#include "text/numbers.hpp"

#include "reactor/settings.hpp"

#include <cctype>
#include <memory>
#include <type_traits>

#if defined(MORVEL_HAVE_NLOPT)
#include <nlopt.h>
#endif

namespace morvel::reactor::optimize {

namespace {

std::string text_of(double v) { return text::shortest(v); }

std::string joined(const std::vector<std::string> &names) {
  std::string s;
  for (const std::string &n : names)
    s += (s.empty() ? "" : ", ") + n;
  return s;
}

// Whether a figure is one of the bed's: the export calls and the wall
// time are the run's cost, not its outcome.
bool bed_figure(std::string_view name) { return name != "calls" && name != "wall_s"; }

} // namespace

std::vector<std::string> figure_choices(const std::vector<double> &at) {
  std::vector<std::string> names;
  for (std::string &n : study::figure_names(at))
    if (bed_figure(n))
      names.push_back(std::move(n));
  return names;
}

// The index counts through the full list from study::figure_names, run costs included, and not
// through the shorter list of choices printed in the error. The two must not be mixed, since a
// cost figure standing ahead of the wanted one would shift the position. On failure index is left
// as it was.
bool find_figure(std::string_view name, const std::vector<double> &at, std::string_view option,
                 std::size_t &index, std::string &error) {
  const std::vector<std::string> all = study::figure_names(at);
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == name && bed_figure(name)) {
      index = i;
      return true;
    }
  error = std::string(option) + " " + std::string(name) + ": '" + std::string(name) +
          "' is not a figure of the row; the figures are " + joined(figure_choices(at));
  return false;
}

// Resets out first, so a refused text leaves it partly filled; use it only when the result is
// true.
bool parse_free(std::string_view text, const Case &base, Free &out, std::string &error,
                const Words &words) {
  out = Free{};
  out.text = std::string(text);
  const std::string at = words.free + " " + std::string(text) + ": ";
  const std::size_t eq = text.find('=');
  std::string why;
  out.field = assigned_field(text, at, error);
  if (!out.field)
    return false;
  const std::string name = out.field->name();
  if (out.field->whole) {
    error = at + name +
            " takes whole numbers only, and the optimiser moves a field "
            "continuously; vary it with sweep instead";
    return false;
  }
  // A text without '=' yields an empty box, which then fails the colon test and gets the message
  // showing the LOW:HIGH form.
  const std::string_view box = eq == text.npos ? std::string_view() : text.substr(eq + 1);
  const std::size_t colon = box.find(':');
  // Exactly one colon is accepted: both 5 and 1:2:3 are refused here, before either number is
  // read.
  if (colon == box.npos || box.find(':', colon + 1) != box.npos) {
    error = at + "give the box as " + name + "=LOW:HIGH";
    return false;
  }
  for (const auto &[end, value] : {std::pair{box.substr(0, colon), &out.low},
                                    std::pair{box.substr(colon + 1), &out.high}})
    if (!text::read_real(end, *value, why)) {
      error = at + "'" + std::string(end) + "': " + why;
      return false;
    }
  // Written as a negated comparison so that a NaN bound is refused too, along with equal or
  // reversed bounds.
  if (!(out.low < out.high)) {
    error = at + "the box is empty: LOW (" + text_of(out.low) + ") must lie below HIGH (" +
            text_of(out.high) + ")";
    return false;
  }
  // Each end is tried alone in a fresh copy of the base case, so the field is judged beside the
  // other values of base, not beside the other free fields' bounds. Points inside the box are not
  // tried.
  for (double v : {out.low, out.high}) {
    Case c = base;
    out.field->set(c, v);
    const std::string fault = field_fault(*out.field, c);
    if (!fault.empty()) {
      error =
          at + "the bound " + text_of(v) + " is outside the field's range: " + name + " " + fault;
      return false;
    }
  }
  // A box of 600:700 gets a default tolerance of 0.1; parse_xtol may replace it later.
  out.xtol = (out.high - out.low) / 1000;
  return true;
}

bool parse_xtol(std::string_view text, std::vector<Free> &free, std::string &error,
                const Words &words) {
  const std::string at = words.xtol + " " + std::string(text) + ": ";
  const std::size_t eq = text.find('=');
  std::string why;
  const Field *f = assigned_field(text, at, error);
  if (!f)
    return false;
  // Points into the caller's vector, so the tolerance set below lands in the stored box.
  Free *which = nullptr;
  for (Free &x : free)
    if (x.field == f)
      which = &x;
  if (!which) {
    error = at + f->name() + " is not a free field (give it a box with " + words.free + ")";
    return false;
  }
  double dx = 0;
  // The reader's own reason is added to the message where it gave one; a number that reads well
  // but is zero or negative leaves no reason to add.
  if (eq == text.npos || !text::read_real(text.substr(eq + 1), dx, why) || !(dx > 0)) {
    error = at + "give a positive step in the field's unit, " + f->name() + "=DX" +
            (eq == text.npos || why.empty() ? "" : " (" + why + ")");
    return false;
  }
  // For a box of 600:700 a step of 100 is refused and 99 accepted.
  if (dx >= which->high - which->low) {
    error = at + "the tolerance is as wide as the box (" + which->text + ") or wider";
    return false;
  }
  which->xtol = dx;
  which->xtol_given = true;
  return true;
}

bool parse_limit(std::string_view text, const std::vector<double> &at, Limit &out,
                 std::string &error, const Words &words) {
  out = Limit{};
  out.text = std::string(text);
  const std::string where = words.subject_to + " " + std::string(text) + ": ";
  // "<=" is looked for first and ">=" only in its absence, so at_most ends up matching the
  // operator found.
  std::size_t op = text.find("<=");
  out.at_most = true;
  if (op == text.npos) {
    op = text.find(">=");
    out.at_most = false;
  }
  if (op == text.npos) {
    error = where + "give a limit as FIGURE<=VALUE or FIGURE>=VALUE";
    return false;
  }
  out.figure = std::string(text.substr(0, op));
  std::string why;
  if (!find_figure(out.figure, at, words.subject_to, out.index, why)) {
    // The message from find_figure opens with the option and the figure, which where already
    // covers; cutting through the first ": " keeps that prefix from appearing twice.
    error = where + why.substr(why.find(": ") + 2);
    return false;
  }
  // Both operators are two characters long, so in X<=5 the operator is at 1 and the value starts
  // at 3.
  if (!text::read_real(text.substr(op + 2), out.value, why)) {
    error = where + "'" + std::string(text.substr(op + 2)) + "': " + why;
    return false;
  }
  return true;
}

#if !defined(MORVEL_HAVE_NLOPT)

bool available() { return false; }

bool check(Problem &, std::string &error) {
  error = missing;
  return false;
}

#else

bool available() { return true; }

namespace {

std::string upper(std::string_view s) {
  std::string u(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char &ch : u)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

bool local(std::string_view name) {
  return (name.starts_with("LD_") || name.starts_with("LN_")) &&
         name.find("AUGLAG") == name.npos; // those need a second method of their own
}

std::vector<std::string> local_names() {
  std::vector<std::string> names;
  for (int a = 0; a < NLOPT_NUM_ALGORITHMS; ++a) {
    const char *s = nlopt_algorithm_to_string(static_cast<nlopt_algorithm>(a));
    // The null test guards against an enum value for which NLopt has no name.
    if (s && local(s))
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
  // Dropping three characters removes LD_ or LN_, so nlopt_ld_slsqp, LD_SLSQP and slsqp all find
  // LD_SLSQP. A bare name shared by a gradient and a derivative-free method finds two and is
  // refused as ambiguous.
  for (const std::string &n : local_names())
    if (n == u || n.substr(3) == u)
      found.push_back(n);
  if (found.size() != 1)
    return false;
  name = found[0];
  a = nlopt_algorithm_from_string(name.c_str());
  return static_cast<int>(a) >= 0;
}

// An NLopt object of its own, destroyed with it.
using Opt = std::unique_ptr<std::remove_pointer_t<nlopt_opt>, decltype(&nlopt_destroy)>;

// Stands in for the real limits while NLopt is asked whether a method accepts them; no
// optimisation is run on these objects, so the zeros are never used as results.
void dummy_constraints(unsigned m, double *r, unsigned, const double *, double *, void *) {
  for (unsigned i = 0; i < m; ++i)
    r[i] = 0;
}

} // namespace

bool check(Problem &p, std::string &error) {
  if (p.free.empty()) {
    error = "give at least one " + p.words.free + " FIELD=LOW:HIGH";
    return false;
  }
  // Each field is compared with those before it, so the message blames the later text and cites
  // the earlier one.
  for (std::size_t i = 0; i < p.free.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (p.free[i].field == p.free[j].field) {
        error = p.words.free + " " + p.free[i].text + ": " + p.free[i].field->name() +
                " is free twice (" + p.words.free + " " + p.free[j].text + ")";
        return false;
      }
  nlopt_algorithm a{};
  std::string name;
  if (!algorithm_of(p.algorithm, a, name)) {
    error = p.words.algorithm + " " + p.algorithm + ": not a local algorithm of NLopt; they are " +
            joined(local_names());
    return false;
  }
  // Stores NLopt's full spelling in place of what the user typed, for instance LD_SLSQP for slsqp.
  p.algorithm = name;
  const unsigned n = static_cast<unsigned>(p.free.size());
  const Opt o(nlopt_create(a, n), nlopt_destroy);
  if (!o) {
    error = p.words.algorithm + " " + name + ": NLopt cannot create it for " + std::to_string(n) +
            " free fields";
    return false;
  }
  if (!p.limits.empty()) {
    std::vector<double> tol(p.limits.size(), 1e-8);
    // NLopt answers with a negative code when the method cannot take inequality constraints, so
    // support is found by trying rather than from a table kept here.
    if (nlopt_add_inequality_mconstraint(o.get(), static_cast<unsigned>(p.limits.size()),
                                         dummy_constraints, nullptr, tol.data()) < 0) {
      std::vector<std::string> takes;
      for (const std::string &l : local_names()) {
        // Every local method gets the same trial with the same numbers of fields and limits, so
        // the names listed suit this very request.
        const Opt t(nlopt_create(nlopt_algorithm_from_string(l.c_str()), n), nlopt_destroy);
        if (t && nlopt_add_inequality_mconstraint(t.get(), static_cast<unsigned>(tol.size()),
                                                    dummy_constraints, nullptr, tol.data()) >= 0)
          takes.push_back(l);
      }
      error = p.words.algorithm + " " + name + ": takes no limits (" + p.words.subject_to +
              "); those that do are " + joined(takes);
      return false;
    }
  }
  // Threads are settled before starts, which copy them: with both at 0, each becomes 1.
  if (p.threads == 0)
    p.threads = 1;
  if (p.starts == 0)
    p.starts = p.threads;
  return true;
}

#endif

} // namespace morvel::reactor::optimize
