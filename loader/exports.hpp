// The seven routines of a loaded library, resolved once by name.  The
// names come from frame/exports.txt, the one export list, through the
// generated morvel_exports.inc.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "loader/library.hpp"

namespace morvel::loader {

// The exported names in the order of frame/exports.txt.
inline constexpr std::array<std::string_view, 7> export_names{
#include "morvel_exports.inc"
};

// A routine's place in export_names and in Exports::fn.
enum Routine : int { avmolw, gctht, gctsl, genthm, ghcapmcv, gisopp, gvisc };

// Each enumerator names its routine code: a reordered or renamed export
// list stops the build here instead of calling the wrong routine.
constexpr bool names(Routine r, std::string_view code) {
  constexpr std::string_view prefix = "MORVEL_PU";
  return export_names[r].starts_with(prefix) && export_names[r].substr(prefix.size()) == code;
}
static_assert(names(avmolw, "AVMOLW") && names(gctht, "GCTHT") && names(gctsl, "GCTSL") &&
              names(genthm, "GENTHM") && names(ghcapmcv, "GHCAPMCV") &&
              names(gisopp, "GISOPP") && names(gvisc, "GVISC"));

struct Exports {
  std::array<morvel_routine *, export_names.size()> fn{};
  morvel_routine *operator[](Routine r) const { return fn[r]; }
};

// Resolves every export of lib into e; returns the names it lacks, in
// export-list order (empty when all seven were found).
inline std::vector<std::string_view> resolve(const Library &lib, Exports &e) {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < export_names.size(); ++i) {
    e.fn[i] = lib.routine(std::string(export_names[i]).c_str());
    if (!e.fn[i])
      missing.push_back(export_names[i]);
  }
  return missing;
}

// The two ways loading a library can fail, in the words every caller shows.
inline std::string load_failure(const std::string &path, const std::string &why) {
  return "cannot load library '" + path + "': " + why;
}
inline std::string missing_export(const std::string &path, std::string_view name) {
  return "library '" + path + "' has no export '" + std::string(name) + "'";
}

// Opens the library at path and resolves all seven exports into e; on
// failure returns false with error saying why (the first export missing).
inline bool load_exports(Library &lib, const std::string &path, Exports &e, std::string &error) {
  if (!lib.open(path)) {
    error = load_failure(path, lib.error());
    return false;
  }
  const std::vector<std::string_view> missing = resolve(lib, e);
  if (!missing.empty())
    error = missing_export(path, missing.front());
  return missing.empty();
}

} // namespace morvel::loader
