/*
 * Turns the options of `call` into one routine call on a frame built for it. Numbers stay text
 * while CLI11 parses; a callback at the end of parsing converts those given and overwrites the
 * defaults in the CallCommand. The run then looks up the routine, opens the library, fills XIN,
 * derives KIN and KOUT from the routine's lists of inputs and outputs, calls it and prints what it
 * left in YOUT, found again through KOUT. An unknown name is refused before the library is opened,
 * while a library or export that cannot be had ends in the failed code.
 */
#include "host/commands/call_command.hpp"

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "host/call_routines.hpp"
#include "host/format.hpp"
#include "text/numbers.hpp"
#include "text/split.hpp"
#include "host/say.hpp"
#include "loader/frame.hpp"

namespace morvel::host {

using text::option_refusal;
using text::read_real;
using text::read_whole;

namespace frame = loader::frame;

namespace {

// The values of --y: one to four numbers between commas, none empty.
std::vector<double> mole_fractions(const std::string &list) {
  const std::string given = "--y '" + list + "': ";
  const std::vector<std::string_view> fields = text::split(list, ',');
  if (list.empty())
    throw CLI::ValidationError(given + "no mole fraction given");
  // run_call_command copies at most four values into XIN, so a fifth would be dropped without a
  // word if it got past here.
  if (fields.size() > 4)
    throw CLI::ValidationError(given + std::to_string(fields.size()) +
                               " values given; the mixture has four components");
  std::vector<double> y;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string at = "value " + std::to_string(i + 1) + " of " +
                           std::to_string(fields.size());
    double v = 0;
    std::string why;
    // "1,,1" splits into three fields and is refused with "value 2 of 3 is empty".
    if (fields[i].empty())
      throw CLI::ValidationError(given + at + " is empty");
    if (!read_real(fields[i], v, why))
      throw CLI::ValidationError(given + at + ", '" + std::string(fields[i]) + "', is " +
                                 (why == "not a number" ? "not a number" : why));
    y.push_back(v);
  }
  return y;
}

// The numbers of the state, given as text and read strictly once the
// command line is parsed, each refusal naming its option.
struct StateText {
  // Whether an option was given is judged by its count(), not by an empty string here, so an
  // explicitly empty value still reaches the strict reader.
  std::string T, P, c, n, m;
};

double real_option(const CLI::Option *o, const std::string &text) {
  double v = 0;
  std::string why;
  if (!read_real(text, v, why))
    throw CLI::ValidationError(option_refusal(o->get_name(), text, why));
  return v;
}

// The caller sets the range: all of int64 for --n, so a zero or negative NIN(1) reaches the export
// as given, and m_limit either way for --m, which bounds the size of YOUT.
std::int64_t whole_option(const CLI::Option *o, const std::string &text, std::int64_t low,
                          std::int64_t high) {
  std::int64_t v = 0;
  std::string why;
  if (!read_whole(text, v, why, low, high))
    throw CLI::ValidationError(option_refusal(o->get_name(), text, why));
  return v;
}

// NOUT(1) of the zero-filler: the host lays out that many outputs.
constexpr std::int64_t m_limit = 1000000;

} // namespace

// cmd is captured by reference in the callback below, so it must outlive the parsing of app.
// library serves only the help text here.
void add_call_command(CLI::App &app, CallCommand &cmd, const std::string &library) {
  CLI::App *call = app.add_subcommand("call", call_summary);
  cmd.app = call;
  call->add_option("NAME", cmd.name, "the export, e.g. MORVEL_PUGCTSL")->required();
  call->footer("--library PATH chooses the library (default: " + library + ").\n" +
               exit_codes_text);
  // The options hold references to these strings and parsing happens after this function has
  // returned; the callback's copy of the pointer keeps them alive until then.
  auto text = std::make_shared<StateText>();
  // default_str sets what --help shows and assigns nothing; the default itself stays in cmd.T.
  CLI::Option *T = call->add_option("--T", text->T, "temperature, K")
                       ->type_name("FLOAT")
                       ->default_str(format::shortest(cmd.T));
  CLI::Option *P = call->add_option("--P", text->P, "pressure, atm")
                       ->type_name("FLOAT")
                       ->default_str(format::shortest(cmd.P));
  // Read as text and split here: a parser that splits on commas drops an
  // empty field, and "1,,1" would silently become two components.
  auto y = std::make_shared<std::string>();
  // This default is written by hand and has to be kept equal to the initialiser of CallCommand::y;
  // those of T, P, c and m are printed from cmd.
  CLI::Option *y_option =
      call->add_option("--y", *y,
                       "mole fractions y(1..4), comma separated "
                       "(default 0.01,0.3,0.01,0.68)")
          ->type_name("a,b,c,d");
  CLI::Option *c = call->add_option("--c", text->c, "coke content, kmol C/kg cat")
                       ->type_name("FLOAT")
                       ->default_str(format::shortest(cmd.c));
  CLI::Option *n =
      call->add_option("--n", text->n, "component count NIN(1) (default: the number of y values)")
          ->type_name("INT");
  CLI::Option *m = call->add_option("--m", text->m,
                                    "output length NOUT(1) of MORVEL_PUGISOPP, -" +
                                        std::to_string(m_limit) + " to " +
                                        std::to_string(m_limit))
                       ->type_name("INT")
                       ->default_str(std::to_string(cmd.m));
  // Options not given leave their field of cmd alone. A ValidationError thrown in here leaves
  // through CLI11's parse, like the parser's own errors.
  call->parse_complete_callback([=, &cmd] {
    if (T->count())
      cmd.T = real_option(T, text->T);
    if (P->count())
      cmd.P = real_option(P, text->P);
    if (c->count())
      cmd.c = real_option(c, text->c);
    if (n->count())
      cmd.n = whole_option(n, text->n, INT64_MIN, INT64_MAX);
    if (m->count())
      cmd.m = whole_option(m, text->m, -m_limit, m_limit);
    // The list replaces all four defaults: "--y 0.5,0.5" leaves two values, and NIN(1) is then 2
    // unless --n says otherwise.
    if (y_option->count())
      cmd.y = mole_fractions(*y);
  });
}

int run_call_command(const std::string &library, const CallCommand &s) {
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
  // The frame's positions count from one, as KIN needs them, hence the -1 wherever they index the
  // C++ vector.
  xin[frame::T - 1] = s.T;
  xin[frame::P - 1] = s.P;
  for (std::size_t i = 0; i < 4; ++i)
    xin[frame::y - 1 + i] = i < s.y.size() ? s.y[i] : 0.0;
  xin[frame::c - 1] = s.c;
  // The result goes into KIN unshifted, counting from one. The switch has no default, so a
  // compiler that warns of unhandled enumerators points here when Input gains one.
  auto position = [](Input q) -> std::int64_t {
    switch (q) {
    case Input::T: return frame::T;
    case Input::P: return frame::P;
    case Input::y: return frame::y;
    case Input::c: return frame::c;
    }
    return frame::T;
  };

  // The outputs laid end to end, as the host's frame lays the kinetics'.
  std::vector<std::int64_t> kin, kout;
  for (int j = 0; j < routine->n_inputs; ++j)
    kin.push_back(position(routine->inputs[j]));
  const std::int64_t m = s.m;
  std::int64_t yout_len = 0;
  // KOUT holds the one-based start of each output. Fixed counts of 4 and 1 give starts 1 and 5 and
  // a length of 5. A count of 0 means the length is m, and a negative m takes no room.
  for (int k = 0; k < routine->n_outputs; ++k) {
    kout.push_back(yout_len + 1);
    const int count = routine->outputs[k].count;
    yout_len += count ? count : (m > 0 ? m : 0);
  }
  // At least one element, so that data() points at real storage even when m is zero or negative
  // and no output takes room.
  std::vector<double> yout(static_cast<std::size_t>(yout_len > 0 ? yout_len : 1), 0.0);
  // --n changes the count the routine is told, not the values laid in XIN.
  const std::int64_t nin[1] = {s.n ? *s.n : static_cast<std::int64_t>(s.y.size())};
  // m goes in as given, negative values included; only the layout above treats those as zero.
  const std::int64_t nout[1] = {m};

  fn(xin.data(), nin, yout.data(), nout, kin.data(), kout.data(), nullptr);

  for (int k = 0; k < routine->n_outputs; ++k) {
    const Output &o = routine->outputs[k];
    // A negative m needs no clamping here, since the loop below then runs zero times.
    const std::int64_t count = o.count ? o.count : m;
    const std::string oname(o.name), unit(o.unit);
    for (std::int64_t i = 0; i < count; ++i) {
      // KOUT counts from one: an output starting at 5 has its first value in yout[4].
      const double v = yout[static_cast<std::size_t>(kout[k] - 1 + i)];
      // Only a fixed count of 1 prints the bare name; an output of length m keeps its index even
      // when m is 1.
      const std::string label =
          o.count == 1 ? oname : oname + "(" + std::to_string(i + 1) + ")";
      std::printf("%-6s = %-24s %s\n", label.c_str(), format::shortest(v).c_str(),
                  unit.c_str());
    }
  }
  return code(stdout_written("the outputs") ? Exit::done : Exit::failed);
}

} // namespace morvel::host
