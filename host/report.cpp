/*
 * Turns a finished reactor result into a readable table on a stream and into two CSV files,
 * outlet.csv with one row per snapshot and profiles.csv with one row per profile node of each
 * snapshot. Headers and values are both read from the shared column lists, so a column changes in
 * one place. csv_dir_ok prepares and probes the directory ahead of the run, and write_csv later
 * fills temporary files and renames them only once both are complete. Both hand failures back as
 * text in error and print nothing.
 */
#include "host/report.hpp"

#include <cmath>
#include <filesystem>

#include "host/atomic_file.hpp"
#include "host/columns.hpp"
#include "host/format.hpp"
#include "host/paths.hpp"
#include "host/process.hpp"

namespace morvel::host {

namespace fs = std::filesystem;


// NaN becomes an empty field and both zeros become 0, so no reader meets nan or -0. Other values
// get the shortest digits that read back to the same double: 0.00002 is written in fixed form,
// 0.000002 as 2e-06.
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
  using format::general;
  std::fprintf(out,
               "feed %s %s %s %s kmol/h (butadiene butene hydrogen nitrogen), "
               "%s K, %s atm; %s kg catalyst, %s, %s; %lld coke cells\n",
               general(c.feed[0]).c_str(), general(c.feed[1]).c_str(),
               general(c.feed[2]).c_str(), general(c.feed[3]).c_str(), general(c.T_in).c_str(),
               general(c.P_in).c_str(), general(c.mass).c_str(),
               c.adiabatic ? "adiabatic" : "isothermal",
               c.pressure_drop ? "with pressure drop" : "no pressure drop",
               static_cast<long long>(c.cells));
  std::fprintf(out, "enthalpy flow in %s MJ/h (relative to 273.15 K)\n\n",
               general(r.H_in).c_str());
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
      // A column with its own printf format must consume exactly one double; its NaN does not
      // count towards the n/a footnote, which only explains cells written by format::figure.
      if (col.format) {
        std::fprintf(out, col.format, v);
      } else {
        undefined = undefined || std::isnan(v);
        std::fprintf(out, "%*s", col.width, format::figure(v).c_str());
      }
    }
    std::fputc('\n', out);
  }
  std::fprintf(out, "\nc in kmol C/kg cat; C_bal_err = (4 (F1 + F2) in - out - "
                    "integral of rc) / integral of rc; H_out in MJ/h\n");
  if (undefined)
    std::fprintf(out, "n/a: undefined: X, Y and S without butene in the feed; X or Y where "
                      "its flow changes by %s of the flow or of the butene fed or less, which "
                      "is rounding; S where X or Y is n/a or no butene is converted\n",
                 format::general(reactor::figure_resolution).c_str());
  std::fprintf(out, "export calls %llu, wall time %.3f s, %s calls/s\n",
               static_cast<unsigned long long>(r.calls), r.wall_seconds,
               general(r.wall_seconds > 0 ? static_cast<double>(r.calls) / r.wall_seconds : 0.0,
                       3)
                   .c_str());
}

CsvFiles csv_files(const std::string &dir) {
  return {path_text(native(dir) / "outlet.csv"), path_text(native(dir) / "profiles.csv")};
}

// created is filled before anything is made, so after a false return it can name directories that
// do not exist.
bool csv_dir_ok(const std::string &dir, std::vector<fs::path> &created, std::string &error) {
  if (dir.empty()) {
    error = "--csv: the directory name is empty";
    return false;
  }
  const fs::path path = native(dir);
  // The directories this run makes, deepest first, so that a run that
  // writes nothing can take them away again.
  std::error_code ec;
  // A trailing slash leaves no filename, so the walk starts at the parent: out/ is recorded as
  // out. With only a present, a/b/c records a/b/c and then a/b. symlink_status does not follow
  // links, so a dangling link counts as present and is not claimed as made here.
  for (fs::path p = path.has_filename() ? path : path.parent_path();
       !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    created.push_back(p);
    // A root is its own parent, so without this stop a missing root would loop for ever.
    if (p == p.parent_path())
      break;
  }
  fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path)) {
    error = "--csv " + dir + ": cannot create the directory" +
            (ec ? ": " + ec.message() : std::string());
    return false;
  }
  std::string why;
  if (!writable_dir(path, why)) {
    error = "--csv " + dir + ": cannot write files there: " + why;
    return false;
  }
  const CsvFiles names = csv_files(dir);
  for (const std::string &name : {names.outlet, names.profiles}) {
    why = replace_refusal(native(name));
    if (!why.empty()) {
      error = "--csv " + dir + ": " + name + ": " + why;
      return false;
    }
  }
  return true;
}

bool write_csv(const std::string &dir, const Result &r, std::string &error) {
  const fs::path path = native(dir);
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  // Ctrl-C waits until the temporary files are renamed or removed.
  const process::InterruptsHeld held;
  const CsvFiles names = csv_files(dir);
  AtomicFile outlet(path / "outlet.csv"), profiles(path / "profiles.csv");
  std::string row;
  for (std::size_t i = 0; i < columns.size(); ++i)
    row.append(i ? "," : "").append(columns[i].csv);
  outlet.write(row + "\n");
  for (const Snapshot &s : r.snapshots) {
    row.clear();
    for (std::size_t i = 0; i < columns.size(); ++i)
      row.append(i ? "," : "").append(format::csv(columns[i].of(r, s)));
    outlet.write(row + "\n");
  }
  row.clear();
  for (std::size_t i = 0; i < profile_columns.size(); ++i)
    row.append(i ? "," : "").append(profile_columns[i].csv);
  profiles.write(row + "\n");
  for (const Snapshot &s : r.snapshots)
    for (const Node &n : s.profile) {
      row.clear();
      for (std::size_t i = 0; i < profile_columns.size(); ++i)
        row.append(i ? "," : "").append(format::csv(profile_columns[i].of(s, n)));
      profiles.write(row + "\n");
    }
  // Both files whole before either replaces an earlier run's.
  std::error_code ignored;
  // Looked up before any rename, since after the first one outlet.csv would exist either way and
  // the message would be wrong.
  const bool earlier = fs::exists(native(names.outlet), ignored) ||
                       fs::exists(native(names.profiles), ignored);
  const std::string kept = earlier ? "; " + names.outlet + " and " + names.profiles +
                                         " were left as they were"
                                   : std::string("; no file was written");
  // The chain stops at the first failure: neither file is renamed until both have finished, and
  // profiles.csv is untouched if outlet.csv cannot be renamed.
  if (!outlet.finish(error) || !profiles.finish(error) || !outlet.commit(error)) {
    error += kept;
    return false;
  }
  // outlet.csv is already replaced here, so the two files may come from different runs and the
  // message says which is which.
  if (!profiles.commit(error)) {
    error += "; " + names.outlet + " is this run's, " + names.profiles +
             " was left as it was";
    return false;
  }
  return true;
}

} // namespace morvel::host
