// The cores this process may run on: what a thread count defaults to.  A
// batch system or taskset confines a job to some of the machine's cores,
// and as many threads as the machine has would then share them.
#pragma once

namespace morvel::reactor {

// The most threads a run takes (every front end's --jobs or threads):
// beyond it the number is a typing error rather than a machine.
inline constexpr unsigned max_threads = 4096;

// At least 1; the processor affinity where the system tells it, else the
// hardware threads.
unsigned usable_cores();

} // namespace morvel::reactor
