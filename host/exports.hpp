// The seven routines of a loaded library, resolved once by name.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/loader.hpp"

namespace morvel::host {

struct Exports {
  morvel_routine *avmolw = nullptr;   // MORVEL_PUAVMOLW
  morvel_routine *gctht = nullptr;    // MORVEL_PUGCTHT
  morvel_routine *gctsl = nullptr;    // MORVEL_PUGCTSL
  morvel_routine *genthm = nullptr;   // MORVEL_PUGENTHM
  morvel_routine *ghcapmcv = nullptr; // MORVEL_PUGHCAPMCV
  morvel_routine *gisopp = nullptr;   // MORVEL_PUGISOPP
  morvel_routine *gvisc = nullptr;    // MORVEL_PUGVISC
};

// Resolves all seven; on a missing one returns false with its name in
// missing.
inline bool resolve(const Library &lib, Exports &e, std::string &missing) {
  struct Slot {
    const char *name;
    morvel_routine **fn;
  } const slots[] = {
      {"MORVEL_PUAVMOLW", &e.avmolw},   {"MORVEL_PUGCTHT", &e.gctht},
      {"MORVEL_PUGCTSL", &e.gctsl},     {"MORVEL_PUGENTHM", &e.genthm},
      {"MORVEL_PUGHCAPMCV", &e.ghcapmcv}, {"MORVEL_PUGISOPP", &e.gisopp},
      {"MORVEL_PUGVISC", &e.gvisc},
  };
  for (const Slot &s : slots) {
    *s.fn = lib.routine(s.name);
    if (!*s.fn) {
      missing = s.name;
      return false;
    }
  }
  return true;
}

// morvel-host's own messages for the two ways loading can fail.
inline bool open_or_say(Library &lib, const std::string &path) {
  if (lib.open(path))
    return true;
  std::fprintf(stderr, "morvel-host: cannot load library '%s': %s\n",
               path.c_str(), lib.error().c_str());
  return false;
}
inline void say_missing(const std::string &path, const std::string &name) {
  std::fprintf(stderr, "morvel-host: library '%s' has no export '%s'\n",
               path.c_str(), name.c_str());
}

// Whether standard output took everything written to it (a full disk, a
// closed pipe); says what could not be written if not.
inline bool stdout_written(const char *what) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout))
    return true;
  std::fprintf(stderr, "morvel-host: cannot write %s to standard output: %s\n", what,
               std::strerror(errno));
  return false;
}

} // namespace morvel::host
