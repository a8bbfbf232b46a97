/*
 * Counts the processors this process's affinity mask lets it run on, falling back to the machine's
 * thread count.
 */
#include "study/cores.hpp"

#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

namespace morvel::reactor {

unsigned usable_cores() {
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    // Each pass clears the lowest set bit: 1011 takes three.
    for (; process; process &= process - 1)
      ++n;
    return n;
  }
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0)
      return static_cast<unsigned>(n);
  }
#endif
  // May be 0 when unknown, hence the floor of one.
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

} // namespace morvel::reactor
