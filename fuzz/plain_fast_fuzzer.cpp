// The plain grammar against the fast one on arbitrary bytes: the fast
// layer's steps promise the tokens the plain grammar reads one at a time, so
// both must hand out the same events and records and fail alike, however the
// input is cut into reads, read in place or as a mapped range, and with
// objects skipped (see osm_recording.hpp).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "osm_recording.hpp"

using namespace osm_recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const std::string differs = disagreement(start_input(data, size)); !differs.empty()) {
        std::fprintf(stderr, "%s\n", differs.c_str());
        __builtin_trap();
    }
    return 0;
}
