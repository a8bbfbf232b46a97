// morvel-host: our reference host.  It loads the library by file name and
// calls its exports by name, as a process simulator does.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/call.hpp"
#include "host/loader.hpp"

int main(int argc, char **argv) {
  using namespace morvel::host;

  CLI::App app{"morvel-host: the reference host of the morvel model library"};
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
    return app.exit(e);
  }

  if (call->parsed())
    return run_call(library, name, state);
  return 0;
}
