// morvel-host: our reference host.  It loads the library by file name and
// calls its exports by name, as a process simulator does.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

#include "host/commands/call_command.hpp"
#include "host/compare/compare_command.hpp"
#include "host/commands/optimize_command.hpp"
#include "host/commands/reactor_command.hpp"
#include "host/say.hpp"
#include "host/commands/sensitivity_command.hpp"
#include "host/commands/sweep_command.hpp"
#include "loader/library.hpp"

namespace {

// The command line as UTF-8.  On Windows argv is in the narrow code page,
// which cannot hold every letter of a path (Düsseldorf, 東京): the wide
// command line is converted once here, and every path stays UTF-8 until
// it is opened through std::filesystem.
std::vector<std::string> utf8_arguments(int argc, char **argv) {
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  std::vector<std::string> args;
  int n = 0;
  LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; wide && i < n; ++i) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(len > 0 ? static_cast<std::size_t>(len) : 1, '\0');
    if (len > 0)
      WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, a.data(), len, nullptr, nullptr);
    a.resize(a.size() - 1); // the terminating null
    args.push_back(a);
  }
  LocalFree(wide);
  // What we print is UTF-8 too: a console shows it as such.
  SetConsoleOutputCP(CP_UTF8);
  return args;
#else
  return {argv, argv + argc};
#endif
}

} // namespace

int main(int argc, char **argv) {
  using namespace morvel::host;

  CLI::App app{"morvel-host: the reference host of the morvel model library"};
  app.set_version_flag("--version", "morvel-host " MORVEL_VERSION_STRING);
  app.footer(exit_codes_text);
  app.require_subcommand(1);
  app.fallthrough(); // --library may follow the subcommand
  std::string library = morvel::loader::default_library_path();
  app.add_option("--library", library, "the library to load")->default_str(library);

  // Only a subcommand whose name is one of the arguments is given its
  // options; the others stand as their name and summary, all the top --help
  // shows of them.  Setting up every option of every subcommand was most of the
  // parse's cost, in a process that may only print a table.  Subcommands
  // match by their whole name (no prefixes, no case folding), so one that
  // is not among the arguments cannot be the one parsed.
  std::vector<std::string> args = utf8_arguments(argc, argv);
  const auto named = [&args](const char *name) {
    return args.size() > 1 && std::find(args.begin() + 1, args.end(), name) != args.end();
  };
  // Each subcommand once: its name and summary, its options, and its run,
  // the callback CLI11 calls once the command line is parsed and checked.
  int status = code(Exit::done);
  const auto add = [&](const char *name, const char *summary, auto &cmd, auto add_command,
                       auto run_command) {
    if (!named(name)) {
      cmd.app = app.add_subcommand(name, summary);
      return;
    }
    add_command(app, cmd, library);
    cmd.app->callback(
        [&status, &library, &cmd, run_command] { status = run_command(library, cmd); });
  };
  CallCommand call;
  add("call", call_summary, call, add_call_command, run_call_command);
  CompareCommand compare;
  add("compare", compare_summary, compare, add_compare_command, run_compare_command);
  ReactorCommand reactor;
  add("reactor", reactor_summary, reactor, add_reactor_command, run_reactor_command);
  SweepCommand sweep;
  add("sweep", sweep_summary, sweep, add_sweep_command, run_sweep_command);
  OptimizeCommand optimize;
  add("optimize", optimize_summary, optimize, add_optimize_command, run_optimize_command);
  SensitivityCommand sensitivity;
  add("sensitivity", sensitivity_summary, sensitivity, add_sensitivity_command,
      run_sensitivity_command);

  std::vector<char *> arg_ptrs;
  for (std::string &a : args)
    arg_ptrs.push_back(a.data());
  try {
    app.parse(static_cast<int>(arg_ptrs.size()), arg_ptrs.data());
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

  return status;
}
