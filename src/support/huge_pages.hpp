#pragma once
// The large buffers that every byte of the input or the output passes
// through: asking the kernel for transparent huge pages there turns thousands
// of page faults into a few, and saves the misses of the address translation
// on every pass.

#include <cstddef>

namespace huge_pages {

inline constexpr std::size_t SIZE = std::size_t{1} << 21;

// bytes of memory aligned to a huge page and advised for huge pages; given
// back with release.
void* allocate(std::size_t bytes);
void release(void* data);

}  // namespace huge_pages
