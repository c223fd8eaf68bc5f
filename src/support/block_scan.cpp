#include "support/block_scan.hpp"

#include <bit>
#include <cstring>

namespace support::block_scan {

// 0x1A is sought first, so that the search for CR stops where it is.
const char* first_cr_or_sub(const char* begin, std::size_t count) {
    const void* const sub = std::memchr(begin, 0x1A, count);
    if (sub != nullptr) count = static_cast<std::size_t>(static_cast<const char*>(sub) - begin);
    const void* const cr = std::memchr(begin, '\r', count);
    return static_cast<const char*>(cr != nullptr ? cr : sub);
}

std::size_t count_byte(const char* begin, std::size_t count, char byte) {
    std::size_t found = 0, i = 0;
    for (; count - i >= BLOCK; i += BLOCK) found += static_cast<std::size_t>(std::popcount(byte_bits(begin + i, byte)));
    for (; i < count; ++i) found += begin[i] == byte;
    return found;
}

}  // namespace support::block_scan
