/*
 * Caps the hardware thread count by the process's affinity mask.
 */
#include "raster/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace hilvan {

unsigned Cores() {
  // hardware_concurrency may return 0 when unknown.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t bound;
  CPU_ZERO(&bound);
  // If the call fails, the hardware count stands.
  if (::sched_getaffinity(0, sizeof bound, &bound) == 0 && CPU_COUNT(&bound) > 0)
    cores = std::min(cores, static_cast<unsigned>(CPU_COUNT(&bound)));
  return cores;
}

}  // namespace hilvan
