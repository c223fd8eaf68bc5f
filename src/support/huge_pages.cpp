#include "support/huge_pages.hpp"

#include <cstdint>
#include <new>

#include <sys/mman.h>

namespace huge_pages {
namespace {

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes),
// which must not have been touched yet to gain anything. A hint only: where
// the system has no such pages nothing changes.
void advise(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge_page = SIZE;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge_page - 1);
    if (first < last) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

void* allocate(std::size_t bytes) {
    void* const data = ::operator new(bytes, std::align_val_t{SIZE});
    advise(data, bytes);
    return data;
}

void release(void* data) { ::operator delete(data, std::align_val_t{SIZE}); }

}  // namespace huge_pages
