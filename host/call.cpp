/*
 * Runs one named export on one state and prints what it returns. The name picks a table entry
 * whose lists of inputs and outputs become the 1-based position lists KIN and KOUT over two flat
 * vectors, XIN and YOUT. The routine is called once, and the results are read back through the
 * same KOUT. Exit code 2 means an unknown name, 1 a library, export or output failure.
 */
#include "host/call.hpp"

#include <charconv>
#include <cstdio>

#include "host/exports.hpp"
#include "host/routines.hpp"

namespace morvel::host {

int run_call(const std::string &library, const std::string &name,
             const CallState &s) {
  const Routine *routine = find_routine(name);
  if (!routine) {
    std::fprintf(stderr, "morvel-host: unknown routine '%s'; the routines are:\n",
                 name.c_str());
    for (const Routine &r : routines)
      std::fprintf(stderr, "  %-18s %s\n", std::string(r.name).c_str(),
                   std::string(r.summary).c_str());
    return 2;
  }

  Library lib;
  if (!open_or_say(lib, library))
    return 1;
  morvel_routine *fn = lib.routine(routine->name.data());
  if (!fn) {
    say_missing(library, name);
    return 1;
  }

  // XIN: T, P, y(1..4), c.  Missing trailing mole fractions are zero, so
  // the routines always find four values behind KIN of y.
  std::vector<double> xin{s.T, s.P};
  for (std::size_t i = 0; i < 4; ++i)
    xin.push_back(i < s.y.size() ? s.y[i] : 0.0);
  xin.push_back(s.c);
  // The positions follow the push order above: T, P, four mole fractions at 3 to 6, then c at 7.
  auto position = [](Input q) -> std::int64_t {
    switch (q) {
    case Input::T: return 1;
    case Input::P: return 2;
    case Input::y: return 3;
    case Input::c: return 7;
    }
    return 1;
  };

  std::vector<std::int64_t> kin, kout;
  for (int j = 0; j < routine->n_inputs; ++j)
    kin.push_back(position(routine->inputs[j]));
  std::int64_t m = s.m;
  std::int64_t yout_len = 0;
  // Each output starts one past the end of the last, so counts of 4 and 3 give positions 1 and 5.
  for (int k = 0; k < routine->n_outputs; ++k) {
    kout.push_back(yout_len + 1);
    const int count = routine->outputs[k].count;
    yout_len += count ? count : (m > 0 ? m : 0);
  }
  std::vector<double> yout(static_cast<std::size_t>(yout_len > 0 ? yout_len : 1),
                           0.0);
  const std::int64_t nin[1] = {s.n ? *s.n
                                   : static_cast<std::int64_t>(s.y.size())};
  const std::int64_t nout[1] = {m};

  fn(xin.data(), nin, yout.data(), nout, kin.data(), kout.data(), nullptr);

  for (int k = 0; k < routine->n_outputs; ++k) {
    const Output &o = routine->outputs[k];
    // A zero or negative m leaves an output of count 0 without any printed line.
    const std::int64_t count = o.count ? o.count : m;
    const std::string oname(o.name), unit(o.unit);
    for (std::int64_t i = 0; i < count; ++i) {
      const double v = yout[static_cast<std::size_t>(kout[k] - 1 + i)];
      // The shortest decimal that reads back to the same double.
      char text[32];
      *std::to_chars(text, text + sizeof text - 1, v).ptr = '\0';
      const std::string label =
          o.count == 1 ? oname : oname + "(" + std::to_string(i + 1) + ")";
      std::printf("%-6s = %-24s %s\n", label.c_str(), text, unit.c_str());
    }
  }
  return stdout_written("the outputs") ? 0 : 1;
}

} // namespace morvel::host
