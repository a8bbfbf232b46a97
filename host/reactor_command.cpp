#include "host/reactor_command.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "host/report.hpp"

namespace morvel::host {

bool load_case_file(const std::string &file, Case &c) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "morvel-host: --case %s: cannot read the file\n",
                 file.c_str());
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  if (!read_case(text.str(), file, c, error)) {
    std::fprintf(stderr, "morvel-host: %s: %s\n", file.c_str(), error.c_str());
    return false;
  }
  return true;
}

int run_reactor_command(const std::string &library, const ReactorOptions &o,
                        Case c) {
  std::string error;
  if (!check_case(c, error)) {
    std::fprintf(stderr, "morvel-host: %s\n", error.c_str());
    return 2;
  }
  if (o.print_case) {
    std::fputs(case_toml(c).c_str(), stdout);
    return 0;
  }

  Library lib;
  if (!open_or_say(lib, library))
    return 1;
  Exports e;
  std::string missing;
  if (!resolve(lib, e, missing)) {
    say_missing(library, missing);
    return 1;
  }

  Progress progress;
  if (isatty(STDERR_FILENO)) {
    auto last = std::chrono::steady_clock::now();
    progress = [last](double t, double t_end) mutable {
      const auto now = std::chrono::steady_clock::now();
      if (now - last < std::chrono::milliseconds(100) && t < t_end)
        return;
      last = now;
      // CVODE steps past an output time and interpolates back.
      std::fprintf(stderr, "\r  time on stream %.4g of %.4g h ", t < t_end ? t : t_end,
                   t_end);
      if (t >= t_end)
        std::fputs("\r\033[K", stderr);
    };
  }
  Result r;
  if (!run_reactor(c, e, r, error, progress)) {
    if (progress)
      std::fputs("\r\033[K", stderr); // clear the progress line
    std::fprintf(stderr, "morvel-host: %s\n", error.c_str());
    return 1;
  }
  print_table(stdout, c, r);
  if (!o.csv_dir.empty()) {
    if (!write_csv(o.csv_dir, r, error)) {
      std::fprintf(stderr, "morvel-host: --csv %s\n", error.c_str());
      return 1;
    }
    std::printf("wrote %s/outlet.csv and %s/profiles.csv\n", o.csv_dir.c_str(),
                o.csv_dir.c_str());
  }
  if (!o.plot_file.empty()) {
    if (!plot_png(o.plot_file, c, r, error)) {
      std::fprintf(stderr, "morvel-host: %s\n", error.c_str());
      return 1;
    }
    std::printf("wrote %s\n", o.plot_file.c_str());
  }
  return 0;
}

} // namespace morvel::host
