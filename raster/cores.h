#pragma once

namespace hilvan {

// The cores this process may run on: those online, or fewer where the process is bound to some
// (taskset, a batch system's cpuset), so that threads never outnumber the cores it was given.
// At least 1.
unsigned Cores();

}  // namespace hilvan
