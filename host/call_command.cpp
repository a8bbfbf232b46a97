/*
 * Adds the call subcommand to the parser and, once the command line is parsed, makes one call of
 * one export. Parsing fills a CallCommand; the run looks its name up in the routine table, loads
 * the library, and lays the state out as flat value vectors with 1-based position lists. That
 * table entry decides both what goes in and how the output vector is cut up for printing.
 * Registration has to come before the parse, and the run after it.
 */
#include "host/call_command.hpp"

#include <charconv>
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "host/call_routines.hpp"
#include "host/say.hpp"
#include "loader/frame.hpp"

namespace morvel::host {

namespace frame = loader::frame;

namespace {

// The values of --y: one to four numbers between commas, none empty.
std::vector<double> mole_fractions(const std::string &text) {
  const std::string given = "--y '" + text + "': ";
  // Starting from one empty field, each comma opens another, so "1,,1" gives "1", "" and "1" and
  // the gap can be reported by its place.
  std::vector<std::string> fields{""};
  for (char ch : text) {
    if (ch == ',')
      fields.emplace_back();
    else
      fields.back().push_back(ch);
  }
  if (text.empty())
    throw CLI::ValidationError(given + "no mole fraction given");
  // Fewer than four values pass here; the run fills the rest with zeros.
  if (fields.size() > 4)
    throw CLI::ValidationError(given + std::to_string(fields.size()) +
                               " values given; the mixture has four components");
  std::vector<double> y;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string at = "value " + std::to_string(i + 1) + " of " +
                           std::to_string(fields.size());
    double v = 0;
    if (fields[i].empty())
      throw CLI::ValidationError(given + at + " is empty");
    if (!CLI::detail::lexical_cast(fields[i], v))
      throw CLI::ValidationError(given + at + ", '" + fields[i] + "', is not a number");
    y.push_back(v);
  }
  return y;
}

} // namespace

// The options write into cmd through references, so cmd must outlive the parse. The library path
// serves the help footer alone.
void add_call_command(CLI::App &app, CallCommand &cmd, const std::string &library) {
  CLI::App *call =
      app.add_subcommand("call", "call one export on one state and print its outputs");
  cmd.app = call;
  call->add_option("NAME", cmd.name, "the export, e.g. MORVEL_PUGCTSL")->required();
  call->footer("--library PATH chooses the library (default: " + library + ").");
  call->add_option("--T", cmd.T, "temperature, K")->capture_default_str();
  call->add_option("--P", cmd.P, "pressure, atm")->capture_default_str();
  // Read as text and split here: a parser that splits on commas drops an
  // empty field, and "1,,1" would silently become two components.
  auto y = std::make_shared<std::string>();
  CLI::Option *y_option =
      call->add_option("--y", *y,
                       "mole fractions y(1..4), comma separated "
                       "(default 0.01,0.3,0.01,0.68)")
          ->type_name("a,b,c,d");
  call->add_option("--c", cmd.c, "coke content, kmol C/kg cat")->capture_default_str();
  call->add_option("--n", cmd.n, "component count NIN(1) (default: the number of y values)");
  call->add_option("--m", cmd.m, "output length NOUT(1) of MORVEL_PUGISOPP")
      ->capture_default_str()
      ->check(CLI::Range(-1000000, 1000000));
  // Runs when the subcommand's parse is complete. The lambda shares ownership of the text, which
  // the option still refers to after this function returns. Without --y, cmd.y keeps its default.
  call->parse_complete_callback([y, y_option, &cmd] {
    if (y_option->count() == 0)
      return;
    cmd.y = mole_fractions(*y);
  });
}

int run_call_command(const std::string &library, const CallCommand &s) {
  // An unknown name is refused before the library is loaded, and the answer lists the valid ones.
  const RoutineInfo *routine = find_routine(s.name);
  if (!routine) {
    say("unknown routine '" + s.name + "'; the routines are:");
    for (const RoutineInfo &r : routine_info)
      std::fprintf(stderr, "  %-18s %s\n", std::string(r.name()).c_str(),
                   std::string(r.summary).c_str());
    return code(Exit::refused);
  }

  loader::Library lib;
  if (!open_or_say(lib, library))
    return code(Exit::failed);
  morvel_routine *fn = lib.routine(std::string(routine->name()).c_str());
  if (!fn) {
    say_missing(library, s.name);
    return code(Exit::failed);
  }

  // XIN on the host's frame.  Missing trailing mole fractions are zero, so
  // the routines always find four values behind KIN of y.
  std::vector<double> xin(frame::xin_size, 0.0);
  xin[frame::T - 1] = s.T;
  xin[frame::P - 1] = s.P;
  for (std::size_t i = 0; i < 4; ++i)
    xin[frame::y - 1 + i] = i < s.y.size() ? s.y[i] : 0.0;
  xin[frame::c - 1] = s.c;
  auto position = [](Input q) -> std::int64_t {
    switch (q) {
    case Input::T: return frame::T;
    case Input::P: return frame::P;
    case Input::y: return frame::y;
    case Input::c: return frame::c;
    }
    // The switch covers the four quantities; this return gives the lambda a value on the path
    // after it.
    return frame::T;
  };

  // The outputs laid end to end, as the host's frame lays the kinetics'.
  std::vector<std::int64_t> kin, kout;
  for (int j = 0; j < routine->n_inputs; ++j)
    kin.push_back(position(routine->inputs[j]));
  const std::int64_t m = s.m;
  std::int64_t yout_len = 0;
  for (int k = 0; k < routine->n_outputs; ++k) {
    // Positions count from 1. For the kinetics the outputs of 4, 3 and 1 values start at 1, 5 and
    // 8, and yout_len ends at 8.
    kout.push_back(yout_len + 1);
    const int count = routine->outputs[k].count;
    // A count of 0 stands for m. A negative m adds no length, yet still reaches the routine
    // unchanged in NOUT(1).
    yout_len += count ? count : (m > 0 ? m : 0);
  }
  // At least one element, so the routine gets a pointer to real storage even when m is zero or
  // negative.
  std::vector<double> yout(static_cast<std::size_t>(yout_len > 0 ? yout_len : 1), 0.0);
  // Unless --n is given, this is the number of values typed, not the padded four: --y 0.5,0.5
  // passes 2.
  const std::int64_t nin[1] = {s.n ? *s.n : static_cast<std::int64_t>(s.y.size())};
  const std::int64_t nout[1] = {m};

  fn(xin.data(), nin, yout.data(), nout, kin.data(), kout.data(), nullptr);

  for (int k = 0; k < routine->n_outputs; ++k) {
    const Output &o = routine->outputs[k];
    const std::int64_t count = o.count ? o.count : m;
    const std::string oname(o.name), unit(o.unit);
    for (std::int64_t i = 0; i < count; ++i) {
      // Back from 1-based to 0-based: the kinetics' r(2) has kout 5 and i 1, hence yout[5].
      const double v = yout[static_cast<std::size_t>(kout[k] - 1 + i)];
      // The shortest decimal that reads back to the same double.
      char text[32];
      *std::to_chars(text, text + sizeof text - 1, v).ptr = '\0';
      const std::string label =
          o.count == 1 ? oname : oname + "(" + std::to_string(i + 1) + ")";
      std::printf("%-6s = %-24s %s\n", label.c_str(), text, unit.c_str());
    }
  }
  return code(stdout_written("the outputs") ? Exit::done : Exit::failed);
}

} // namespace morvel::host
