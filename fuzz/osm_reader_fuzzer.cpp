// Tokenizer and grammar on arbitrary bytes. The same bytes are parsed twice,
// once handed over in whole pieces and once in small uneven ones: how the
// input is cut into reads must change neither the events nor the failure.
// Every record the grammar hands out is also checked for its shape.

#include <cstddef>
#include <cstdint>

#include "osm_recording.hpp"

using namespace osm_recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t h = start_input(data, size);
    require_same(parse<Grammar::Fast>(0), parse<Grammar::Fast>(h | 1), "whole pieces", "small pieces");
    return 0;
}
