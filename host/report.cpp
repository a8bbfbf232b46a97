#include "host/report.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace morvel::host {

namespace fs = std::filesystem;

void print_table(std::FILE *out, const Case &c, const Result &r) {
  std::fprintf(out,
               "feed %g %g %g %g kmol/h (butadiene butene hydrogen nitrogen), "
               "%g K, %g atm; %g kg catalyst, %s, %s; %d coke cells\n",
               c.feed[0], c.feed[1], c.feed[2], c.feed[3], c.T_in, c.P_in,
               c.mass, c.adiabatic ? "adiabatic" : "isothermal",
               c.pressure_drop ? "with pressure drop" : "no pressure drop",
               c.cells);
  std::fprintf(out, "enthalpy flow in %.6g MJ/h (relative to 273.15 K)\n\n",
               r.H_in);
  std::fprintf(out, "%10s %10s %10s %10s %9s %9s %11s %11s %10s %10s\n", "t/h",
               "X(C4H8)", "Y(C4H6)", "S(C4H6)", "T_out/K", "P_out/atm",
               "c_mean", "c_max", "C_bal_err", "H_out");
  for (const Snapshot &s : r.snapshots) {
    const Outlet o = outlet_figures(r.inlet, s.outlet);
    std::fprintf(out,
                 "%10.4g %10.6f %10.6f %10.6f %9.3f %9.5f %11.4e %11.4e %10.1e "
                 "%10.5g\n",
                 s.t, o.conversion, o.yield, o.selectivity, s.outlet.T,
                 s.outlet.P, s.coke_mean, s.coke_max, s.carbon_error, s.H_out);
  }
  std::fprintf(out,
               "\nc in kmol C/kg cat; C_bal_err = (4 (F1 + F2) in - out - "
               "integral of rc) / integral of rc; H_out in MJ/h\n");
  std::fprintf(out, "export calls %llu, wall time %.3f s, %.3g calls/s\n",
               static_cast<unsigned long long>(r.calls), r.wall_seconds,
               r.wall_seconds > 0 ? r.calls / r.wall_seconds : 0.0);
}

namespace {

bool open_out(std::ofstream &f, const fs::path &p, std::string &error) {
  f.open(p);
  if (!f)
    error = "cannot write " + p.string() + ": " + std::strerror(errno);
  return static_cast<bool>(f);
}

} // namespace

bool write_csv(const std::string &dir, const Result &r, std::string &error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  std::ofstream f;
  if (!open_out(f, fs::path(dir) / "outlet.csv", error))
    return false;
  f.precision(17);
  f << "t_h,conversion,yield,selectivity,T_out_K,P_out_atm,coke_mean,"
       "coke_max,carbon_balance_error,H_out_MJ_per_h\n";
  for (const Snapshot &s : r.snapshots) {
    const Outlet o = outlet_figures(r.inlet, s.outlet);
    f << s.t << ',' << o.conversion << ',' << o.yield << ',' << o.selectivity
      << ',' << s.outlet.T << ',' << s.outlet.P << ',' << s.coke_mean << ','
      << s.coke_max << ',' << s.carbon_error << ',' << s.H_out << '\n';
  }
  std::ofstream p;
  if (!open_out(p, fs::path(dir) / "profiles.csv", error))
    return false;
  p.precision(17);
  p << "t_h,W_kg,F1_kmol_per_h,F2_kmol_per_h,F3_kmol_per_h,F4_kmol_per_h,T_K,"
       "P_atm,coke\n";
  for (const Snapshot &s : r.snapshots)
    for (const Node &n : s.profile)
      p << s.t << ',' << n.W << ',' << n.gas.F[0] << ',' << n.gas.F[1] << ','
        << n.gas.F[2] << ',' << n.gas.F[3] << ',' << n.gas.T << ',' << n.gas.P
        << ',' << n.c << '\n';
  f.close();
  p.close();
  if (!f || !p) {
    error = "cannot finish writing the CSV files in " + dir;
    return false;
  }
  return true;
}

bool plot_png(const std::string &file, const Case &c, const Result &r,
              std::string &error) {
  // The name goes into a gnuplot string: refuse what could end it.
  for (char ch : file)
    if (ch == '\'' || ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) {
      error = "--plot " + file +
              ": the file name may not hold quotes, backslashes or control "
              "characters";
      return false;
    }

  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec) /
                       ("morvel-plot-" + std::to_string(std::random_device{}()));
  if (ec || !fs::create_directory(dir, ec)) {
    error = "cannot create a scratch directory for gnuplot";
    return false;
  }
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(d, e);
    }
  } cleanup{dir};

  std::ofstream out, prof, gp;
  if (!open_out(out, dir / "outlet.dat", error) ||
      !open_out(prof, dir / "profiles.dat", error) ||
      !open_out(gp, dir / "plot.gp", error))
    return false;
  out.precision(10);
  prof.precision(10);
  for (const Snapshot &s : r.snapshots) {
    const Outlet o = outlet_figures(r.inlet, s.outlet);
    out << s.t << ' ' << o.conversion << ' ' << o.yield << ' ' << o.selectivity
        << ' ' << s.outlet.T << ' ' << s.coke_mean << '\n';
    for (const Node &n : s.profile)
      prof << n.W << ' ' << n.gas.F[0] << ' ' << n.gas.F[1] << ' ' << n.gas.T
           << ' ' << n.c << '\n';
    prof << "\n\n";
  }
  out.close();
  prof.close();

  const std::string o = (dir / "outlet.dat").string();
  const std::string p = (dir / "profiles.dat").string();
  const int last = static_cast<int>(r.snapshots.size()) - 1;
  std::string titles = "times = \"";
  for (const Snapshot &s : r.snapshots) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g ", s.t);
    titles += buf;
  }
  titles += "\"\n";
  char head[256];
  std::snprintf(head, sizeof head,
                "set multiplot layout 2,3 title 'feed %g %g %g %g kmol/h, "
                "%g K, %g atm, %g kg catalyst'\n",
                c.feed[0], c.feed[1], c.feed[2], c.feed[3], c.T_in, c.P_in, c.mass);
  gp << "set terminal pngcairo size 1500,900 font ',10'\n"
     << "set output '" << file << "'\n"
     << titles << head << "set grid\nset key left top\n"
     << "set logscale x\nset xlabel 't on stream / h'\n"
     << "set title 'outlet'\nset ylabel 'fraction of butene fed'\n"
     << "plot '" << o << "' using 1:2 every ::1 with linespoints title 'butene conversion', "
     << "'' using 1:3 every ::1 with linespoints title 'butadiene yield', "
     << "'' using 1:4 every ::1 with linespoints title 'selectivity'\n"
     << "set title 'outlet temperature and mean coke'\nset ylabel 'T_{out} / K'\n"
     << "set y2label 'mean coke / kmol C/kg'\nset y2tics\nset ytics nomirror\n"
     << "plot '" << o << "' using 1:5 every ::1 with linespoints title 'T_{out}', "
     << "'' using 1:6 every ::1 axes x1y2 with linespoints title 'mean coke'\n"
     << "unset y2label\nunset y2tics\nset ytics mirror\nunset logscale x\n"
     << "set xlabel 'W / kg catalyst'\nset key right top font ',8'\n"
     << "set palette defined (0 '#1f3fbf', 0.5 '#2ca02c', 1 '#d62728')\n"
     << "unset colorbox\n";
  auto profile = [&](const char *title, const char *ylabel, int col) {
    gp << "set title '" << title << "'\nset ylabel '" << ylabel << "'\n"
       << "plot for [i=0:" << last << "] '" << p << "' index i using 1:" << col
       << " with lines lw 1.5 lc palette frac " << (last > 0 ? "i/" + std::to_string(last) + ".0" : "0")
       << " title sprintf('t = %s h', word(times, i+1))\n";
  };
  profile("butene along the bed", "F_2 / kmol/h", 3);
  profile("butadiene along the bed", "F_1 / kmol/h", 2);
  profile("temperature along the bed", "T / K", 4);
  gp << "set key left top\n";
  profile("coke along the bed", "c / kmol C/kg cat", 5);
  gp << "unset multiplot\n";
  gp.close();
  if (!gp) {
    error = "cannot write the gnuplot script";
    return false;
  }

  // gnuplot as a program, with the script as its one argument: no shell.
  const std::string script = (dir / "plot.gp").string();
  char prog[] = "gnuplot";
  char *argv[] = {prog, const_cast<char *>(script.c_str()), nullptr};
  pid_t pid;
  const int rc = posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv, environ);
  if (rc != 0) {
    error = std::string("cannot run gnuplot: ") + std::strerror(rc) +
            " (scripts/deps installs gnuplot-nox)";
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "gnuplot failed drawing " + file;
    return false;
  }
  return true;
}

} // namespace morvel::host
