#include "host/report.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "host/columns.hpp"
#include "host/paths.hpp"

namespace morvel::host {

namespace fs = std::filesystem;

namespace {

// A conversion, yield or selectivity for the table: n/a where undefined,
// six decimals, or three significant digits where six decimals would show
// a small figure as 0.000000.
std::string figure(double v) {
  if (std::isnan(v))
    return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, std::fabs(v) < 1e-3 && v != 0 ? "%.3e" : "%.6f", v);
  return buf;
}

// A file written line by line; the first failure is kept with its reason.
class CsvFile {
public:
  explicit CsvFile(fs::path path) : path_(std::move(path)) {
#if defined(_WIN32)
    f_ = _wfopen(path_.c_str(), L"w"); // the path as given, whatever the code page
#else
    f_ = std::fopen(path_.c_str(), "w");
#endif
    opened_ = f_ != nullptr;
    if (!f_)
      fail();
  }
  ~CsvFile() {
    if (f_)
      std::fclose(f_);
  }
  CsvFile(const CsvFile &) = delete;
  CsvFile &operator=(const CsvFile &) = delete;

  void line(const std::string &text) {
    if (f_ && why_.empty() && (std::fputs(text.c_str(), f_) < 0 || std::fputc('\n', f_) < 0))
      fail();
  }
  // Closes the file; whether every byte reached it, and if not why.
  bool close(std::string &error) {
    if (f_) {
      const bool flushed = std::fflush(f_) == 0 && !std::ferror(f_);
      if (!flushed && why_.empty())
        fail();
      if (std::fclose(f_) != 0 && why_.empty())
        fail();
      f_ = nullptr;
    }
    if (why_.empty())
      return true;
    error = "cannot write " + path_.string() + ": " + why_ +
            (opened_ ? "; the file is incomplete" : "");
    return false;
  }

private:
  void fail() { why_ = std::strerror(errno); }
  fs::path path_;
  std::FILE *f_ = nullptr;
  bool opened_ = false;
  std::string why_;
};

} // namespace

std::string csv_value(double v) {
  if (std::isnan(v))
    return "";
  if (v == 0)
    return "0";
  char buf[400];
  const double a = std::fabs(v);
  const auto end = a >= 1e-5 && a < 1e16
                       ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr
                       : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  return std::string(buf, end);
}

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
    std::fprintf(out, "n/a: undefined: X, Y and S without butene in the feed; X or Y where "
                      "its flow changes by %g of the flow or less, which is rounding; S where "
                      "X or Y is n/a or no butene is converted\n",
                 reactor::figure_resolution);
  std::fprintf(out, "export calls %llu, wall time %.3f s, %.3g calls/s\n",
               static_cast<unsigned long long>(r.calls), r.wall_seconds,
               r.wall_seconds > 0 ? static_cast<double>(r.calls) / r.wall_seconds : 0.0);
}

CsvFiles csv_files(const std::string &dir) {
  return {(fs::path(dir) / "outlet.csv").string(), (fs::path(dir) / "profiles.csv").string()};
}

bool csv_dir_ok(const std::string &dir, std::string &error) {
  if (dir.empty()) {
    error = "--csv: the directory name is empty";
    return false;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    error = "--csv " + dir + ": cannot create the directory" +
            (ec ? ": " + ec.message() : std::string());
    return false;
  }
  std::string why;
  if (!writable_dir(dir, why)) {
    error = "--csv " + dir + ": cannot write files there: " + why;
    return false;
  }
  const CsvFiles names = csv_files(dir);
  for (const std::string &name : {names.outlet, names.profiles}) {
    why = replace_refusal(name);
    if (!why.empty()) {
      error = "--csv " + dir + ": " + name + ": " + why;
      return false;
    }
  }
  return true;
}

bool write_csv(const std::string &dir, const Result &r, std::string &error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  const CsvFiles names = csv_files(dir);
  std::string row;
  CsvFile outlet(names.outlet);
  for (std::size_t i = 0; i < columns.size(); ++i)
    row.append(i ? "," : "").append(columns[i].csv);
  outlet.line(row);
  for (const Snapshot &s : r.snapshots) {
    row.clear();
    for (std::size_t i = 0; i < columns.size(); ++i)
      row.append(i ? "," : "").append(csv_value(columns[i].of(r, s)));
    outlet.line(row);
  }
  if (!outlet.close(error)) {
    error += ", and " + names.profiles + " was not written";
    return false;
  }

  CsvFile profiles(names.profiles);
  row.clear();
  for (std::size_t i = 0; i < profile_columns.size(); ++i)
    row.append(i ? "," : "").append(profile_columns[i].csv);
  profiles.line(row);
  for (const Snapshot &s : r.snapshots)
    for (const Node &n : s.profile) {
      row.clear();
      for (std::size_t i = 0; i < profile_columns.size(); ++i)
        row.append(i ? "," : "").append(csv_value(profile_columns[i].of(s, n)));
      profiles.line(row);
    }
  return profiles.close(error);
}

} // namespace morvel::host
