/*
 * Counts the processors in the calling thread's affinity mask, held in a fixed-size cpu_set_t.
 */
#include "support/processors.hpp"

#include <sched.h>

namespace support {

unsigned usable_processors() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&cpus));
}

}  // namespace support
