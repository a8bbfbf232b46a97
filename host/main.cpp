// morvel-host: our reference host.  It loads the library by file name and
// calls its exports by name, as a process simulator does.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/call.hpp"
#include "host/loader.hpp"
#ifdef MORVEL_HAVE_REACTOR
#include "host/reactor_command.hpp"
#endif

int main(int argc, char **argv) {
  using namespace morvel::host;

  CLI::App app{"morvel-host: the reference host of the morvel model library"};
  app.set_version_flag("--version", "morvel-host " MORVEL_VERSION_STRING);
  app.footer("Exit codes: 0 done; 1 a call, a run, loading the library or a write "
             "failed; 2 the command line or its input was refused.");
  app.require_subcommand(1);
  app.fallthrough(); // --library may follow the subcommand
  std::string library = default_library_path();
  app.add_option("--library", library, "the library to load")
      ->default_str(library);

  CallState state;
  std::string name;
  std::vector<double> y;
  CLI::App *call = app.add_subcommand(
      "call", "call one export on one state and print its outputs");
  call->add_option("NAME", name, "the export, e.g. MORVEL_PUGCTSL")->required();
  call->footer("--library PATH chooses the library (default: " + library + ").");
  call->add_option("--T", state.T, "temperature, K")->capture_default_str();
  call->add_option("--P", state.P, "pressure, atm")->capture_default_str();
  call->add_option("--y", y, "mole fractions y(1..4), comma separated "
                             "(default 0.01,0.3,0.01,0.68)")
      ->delimiter(',')
      ->type_name("a,b,c,d");
  call->add_option("--c", state.c, "coke content, kmol C/kg cat")
      ->capture_default_str();
  call->add_option("--n", state.n,
                   "component count NIN(1) (default: the number of y values)");
  call->add_option("--m", state.m, "output length NOUT(1) of MORVEL_PUGISOPP")
      ->capture_default_str()
      ->check(CLI::Range(-1000000, 1000000));

#ifdef MORVEL_HAVE_REACTOR
  const Case defaults;
  auto shown = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return std::string(buf);
  };
  ReactorOptions ro;
  std::optional<int> cells;
  std::optional<double> bed_rtol, bed_atol, time_rtol, time_atol;
  CLI::App *reactor = app.add_subcommand(
      "reactor", "solve a catalytic fixed bed through the seven exports");
  reactor->footer(
      "Units: T K, P atm, molar flows F(1..4) kmol/h (butadiene, butene, "
      "hydrogen, nitrogen), catalyst mass W kg, rates kmol/(kg cat h), coke "
      "c kmol C/kg cat, time on stream t h, heats kJ/mol, heat capacity "
      "kJ/(mol K), viscosity Pa s, molar mass kg/kmol, lengths m, bulk "
      "density kg/m3.  The inlet temperature and the bed must stay within " +
      shown(T_min) + " to " + shown(T_max) +
      " K, the range of the heat-capacity correlations.  Without --case the "
      "embedded default case runs.  --library PATH chooses the library "
      "(default: " + library + ").\nExit codes: 0 done; 1 the run, loading "
      "the library or a write failed; 2 the command line, the case or an output "
      "path was refused.");
  reactor->add_option("--case", ro.case_file, "TOML case file")
      ->check(CLI::ExistingFile);
  reactor->add_flag("--print-case", ro.print_case,
                    "print the case as TOML (feed it back with --case) and stop");
  reactor->add_option("--csv", ro.csv_dir,
                      "write outlet.csv and profiles.csv into this directory");
  reactor->add_option("--plot", ro.plot_file, "draw the results into this PNG");
  reactor->add_option("--cells", cells,
                      "coke cells along the bed, 1 to " + std::to_string(cells_max))
      ->default_str(std::to_string(defaults.cells));
  const std::string rtol_range = ", " + shown(rtol_min) + " to " + shown(rtol_max);
  reactor->add_option("--bed-rtol", bed_rtol,
                      "relative tolerance along the bed" + rtol_range)
      ->default_str(shown(defaults.bed_rtol));
  reactor->add_option("--bed-atol", bed_atol,
                      "absolute tolerance of the flows, kmol/h, up to " +
                          shown(bed_atol_feed_share_max) + " of the feed")
      ->default_str(shown(defaults.bed_atol));
  reactor->add_option("--time-rtol", time_rtol,
                      "relative tolerance of the coke in time" + rtol_range)
      ->default_str(shown(defaults.time_rtol));
  reactor->add_option("--time-atol", time_atol,
                      "absolute tolerance of the coke, kmol C/kg cat, up to " +
                          shown(time_atol_max))
      ->default_str(shown(defaults.time_atol));
  reactor->add_flag("--error-estimate", ro.error_estimate,
                    "repeat the run with twice the cells and tolerances a tenth, and "
                    "print the largest change of each column");
#endif

  try {
    app.parse(argc, argv);
    if (call->parsed() && !y.empty()) {
      if (y.size() > 4)
        throw CLI::ValidationError(
            "--y", std::to_string(y.size()) +
                       " values given; the mixture has four components");
      state.y = y;
    }
  } catch (const CLI::ParseError &e) {
    // --help and --version end here too, with 0; a refused command line is 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  if (call->parsed())
    return run_call(library, name, state);
#ifdef MORVEL_HAVE_REACTOR
  if (reactor->parsed()) {
    Case c;
    if (!ro.case_file.empty() && !load_case_file(ro.case_file, c))
      return 2;
    if (cells) c.cells = *cells;
    if (bed_rtol) c.bed_rtol = *bed_rtol;
    if (bed_atol) c.bed_atol = *bed_atol;
    if (time_rtol) c.time_rtol = *time_rtol;
    if (time_atol) c.time_atol = *time_atol;
    return run_reactor_command(library, ro, c);
  }
#endif
  return 0;
}
