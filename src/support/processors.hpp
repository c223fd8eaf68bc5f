#pragma once
// How many processors this process may run on, for the threads a run starts.

namespace support {

// As sched_getaffinity reports them (so `taskset -c 0` gives 1); 0 when the
// system does not say.
unsigned usable_processors();

}  // namespace support
