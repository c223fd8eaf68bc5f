/*
 * Searches a byte range for the first CR or 0x1A and counts a given byte, 64 bytes at a time where
 * it can. Blocks are read only while 64 bytes remain and the rest is taken singly, so nothing past
 * the range is touched.
 */
#include "support/block_scan.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace support::block_scan {
namespace {

#if defined(__x86_64__)
// Compiled for AVX2 whatever the build's target, so it may be called only after the processor
// check.
[[gnu::target("avx2")]] const char* first_cr_or_sub_avx2(const char* from, const char* end) {
    const __m256i cr = _mm256_set1_epi8('\r'), sub = _mm256_set1_epi8(0x1A);
    for (; end - from >= static_cast<std::ptrdiff_t>(BLOCK); from += BLOCK) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
        const __m256i hits = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(low, cr), _mm256_cmpeq_epi8(low, sub)),
                                             _mm256_or_si256(_mm256_cmpeq_epi8(high, cr), _mm256_cmpeq_epi8(high, sub)));
        // The merged hits tell that the block has a match but not where, so the byte loop below
        // walks this block again to find the first.
        if (!_mm256_testz_si256(hits, hits)) break;
    }
    for (; from < end; ++from)
        if (*from == '\r' || *from == 0x1A) return from;
    return nullptr;
}
#endif

}  // namespace

// Every byte of the input is looked at for both, so both are sought in one
// pass where the machine can.
const char* first_cr_or_sub(const char* begin, std::size_t count) {
#if defined(__x86_64__)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2) return first_cr_or_sub_avx2(begin, begin + count);
#endif
    const void* const sub = std::memchr(begin, 0x1A, count);
    // Only a CR before the 0x1A can win, so the second search stops there: in "ab\rcd" followed by
    // 0x1A, it covers 5 bytes and finds offset 2.
    if (sub != nullptr) count = static_cast<std::size_t>(static_cast<const char*>(sub) - begin);
    const void* const cr = std::memchr(begin, '\r', count);
    return static_cast<const char*>(cr != nullptr ? cr : sub);
}

std::size_t count_byte(const char* begin, std::size_t count, char byte) {
    std::size_t found = 0, i = 0;
    // For 150 bytes, two blocks cover 128 and the loop below the last 22.
    for (; count - i >= BLOCK; i += BLOCK) found += static_cast<std::size_t>(std::popcount(byte_bits(begin + i, byte)));
    for (; i < count; ++i) found += begin[i] == byte;
    return found;
}

}  // namespace support::block_scan
