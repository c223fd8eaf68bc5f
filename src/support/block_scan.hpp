#pragma once
// Scans of 64 bytes at a time: which bytes of a block are a given byte, which
// lie inside quotes, and where the first CR or 0x1A of a range is. The callers
// pad their buffers so that a block may be read past the bytes they hold.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace support::block_scan {

inline constexpr std::size_t BLOCK = 64;

// Bit i set where block[i] is `byte`, for the 64 bytes from `block` on; the
// bits of `ignored` set, where it is `byte` but for those bits (one compare
// finds a few bytes at once).
template <std::uint8_t ignored = 0>
[[gnu::always_inline]] inline std::uint64_t byte_bits(const char* block, char byte) {
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(byte | ignored));
    for (int i = 0; i < 4; ++i) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        if constexpr (ignored != 0) bytes = _mm_or_si128(bytes, _mm_set1_epi8(static_cast<char>(ignored)));
        const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, wanted)));
        bits |= std::uint64_t{found} << (16 * i);
    }
#else
    for (std::size_t i = 0; i < BLOCK; ++i) bits |= std::uint64_t{(block[i] | ignored) == (byte | ignored)} << i;
#endif
    return bits;
}

// Bit i is the parity of the bits 0..i: given the quotes of a block, the bytes
// from an opening quote up to (not including) its closing one.
inline std::uint64_t prefix_parity(std::uint64_t bits) {
    for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
    return bits;
}

// How many of the count bytes from `begin` on are `byte`; no padding needed.
std::size_t count_byte(const char* begin, std::size_t count, char byte);

// The first CR or 0x1A among the count bytes from `begin` on, or null.
const char* first_cr_or_sub(const char* begin, std::size_t count);

}  // namespace support::block_scan
