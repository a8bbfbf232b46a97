#include "host/report.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/columns.hpp"

namespace morvel::host {

namespace fs = std::filesystem;

namespace {

// A conversion, yield or selectivity for the table: n/a where undefined.
std::string figure(double v) {
  if (std::isnan(v))
    return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// A value for a CSV file: an empty field where undefined.
std::string csv_value(double v) {
  if (std::isnan(v))
    return "";
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

bool open_out(std::ofstream &f, const fs::path &p, std::string &error) {
  f.open(p);
  if (!f)
    error = "cannot write " + p.string() + ": " + std::strerror(errno);
  return static_cast<bool>(f);
}

} // namespace

void print_table(std::FILE *out, const reactor::Case &c, const Result &r) {
  std::fprintf(out,
               "feed %g %g %g %g kmol/h (butadiene butene hydrogen nitrogen), "
               "%g K, %g atm; %g kg catalyst, %s, %s; %lld coke cells\n",
               c.feed[0], c.feed[1], c.feed[2], c.feed[3], c.T_in, c.P_in, c.mass,
               c.adiabatic ? "adiabatic" : "isothermal",
               c.pressure_drop ? "with pressure drop" : "no pressure drop",
               static_cast<long long>(c.cells));
  std::fprintf(out, "enthalpy flow in %.6g MJ/h (relative to 273.15 K)\n\n", r.H_in);
  for (std::size_t i = 0; i < columns.size(); ++i)
    std::fprintf(out, "%s%*s", i ? " " : "", columns[i].width,
                 std::string(columns[i].label).c_str());
  std::fputc('\n', out);
  bool undefined = false;
  for (const Snapshot &s : r.snapshots) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const Column &col = columns[i];
      const double v = col.of(r, s);
      if (i)
        std::fputc(' ', out);
      if (col.format) {
        std::fprintf(out, col.format, v);
      } else {
        undefined = undefined || std::isnan(v);
        std::fprintf(out, "%*s", col.width, figure(v).c_str());
      }
    }
    std::fputc('\n', out);
  }
  std::fprintf(out, "\nc in kmol C/kg cat; C_bal_err = (4 (F1 + F2) in - out - "
                    "integral of rc) / integral of rc; H_out in MJ/h\n");
  if (undefined)
    std::fprintf(out, "n/a: undefined (conversion and yield without butene in the feed, "
                      "selectivity where no butene is converted)\n");
  std::fprintf(out, "export calls %llu, wall time %.3f s, %.3g calls/s\n",
               static_cast<unsigned long long>(r.calls), r.wall_seconds,
               r.wall_seconds > 0 ? static_cast<double>(r.calls) / r.wall_seconds : 0.0);
}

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
  for (std::size_t i = 0; i < columns.size(); ++i)
    f << (i ? "," : "") << columns[i].csv;
  f << '\n';
  for (const Snapshot &s : r.snapshots) {
    for (std::size_t i = 0; i < columns.size(); ++i)
      f << (i ? "," : "") << csv_value(columns[i].of(r, s));
    f << '\n';
  }
  std::ofstream p;
  if (!open_out(p, fs::path(dir) / "profiles.csv", error))
    return false;
  for (std::size_t i = 0; i < profile_columns.size(); ++i)
    p << (i ? "," : "") << profile_columns[i].csv;
  p << '\n';
  for (const Snapshot &s : r.snapshots)
    for (const Node &n : s.profile) {
      for (std::size_t i = 0; i < profile_columns.size(); ++i)
        p << (i ? "," : "") << csv_value(profile_columns[i].of(s, n));
      p << '\n';
    }
  f.close();
  p.close();
  if (!f || !p) {
    error = "cannot finish writing the CSV files in " + dir;
    return false;
  }
  return true;
}

} // namespace morvel::host
