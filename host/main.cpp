// morvel-host: our reference host.  It loads the library by file name and
// calls its exports by name, as a process simulator does.
#include <cstdio>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "host/call_command.hpp"
#include "host/compare_command.hpp"
#include "host/say.hpp"
#include "loader/library.hpp"
#ifdef MORVEL_HAVE_REACTOR
#include "host/reactor_command.hpp"
#include "host/sweep_command.hpp"
#endif

int main(int argc, char **argv) {
  using namespace morvel::host;

  CLI::App app{"morvel-host: the reference host of the morvel model library"};
  app.set_version_flag("--version", "morvel-host " MORVEL_VERSION_STRING);
  app.footer(exit_codes_text);
  app.require_subcommand(1);
  app.fallthrough(); // --library may follow the subcommand
  std::string library = morvel::loader::default_library_path();
  app.add_option("--library", library, "the library to load")->default_str(library);

  CallCommand call;
  add_call_command(app, call, library);
  CompareCommand compare;
  add_compare_command(app, compare, library);
#ifdef MORVEL_HAVE_REACTOR
  ReactorCommand reactor;
  add_reactor_command(app, reactor, library);
  SweepCommand sweep;
  add_sweep_command(app, sweep, library);
#endif

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version end here too: their text is written and checked
    // as every output is; a refused command line is 2, said in our voice.
    std::ostringstream out, err;
    if (app.exit(e, out, err) == 0) {
      std::fputs(out.str().c_str(), stdout);
      const bool version = e.get_name() == "CallForVersion";
      return code(stdout_written(version ? "the version" : "the help") ? Exit::done
                                                                      : Exit::failed);
    }
    say_lines(err.str());
    return code(Exit::refused);
  }

  if (call.app->parsed())
    return run_call_command(library, call);
  if (compare.app->parsed())
    return run_compare_command(library, compare);
#ifdef MORVEL_HAVE_REACTOR
  if (reactor.app->parsed())
    return run_reactor_command(library, reactor);
  if (sweep.app->parsed())
    return run_sweep_command(library, sweep);
#endif
  return code(Exit::done);
}
