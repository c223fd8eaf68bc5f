// The plain grammar against the fast one on arbitrary bytes: the fast
// layer's steps promise the tokens the plain grammar reads one at a time, so
// both must hand out the same events and records and fail alike, however the
// input is cut into reads.

#include <cstddef>
#include <cstdint>

#include "osm_recording.hpp"

using namespace osm_recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t h = start_input(data, size);
    const Outcome plain = parse<Grammar::Plain>(h | 1);
    require_same(plain, parse<Grammar::Fast>(0), "plain grammar", "fast grammar in whole pieces");
    require_same(plain, parse<Grammar::Fast>((h * 2654435761u) | 1), "plain grammar", "fast grammar in small pieces");
    return 0;
}
