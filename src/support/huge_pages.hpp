#pragma once
// Large arrays filled once, such as the polygon index: asking the kernel for
// transparent huge pages there turns thousands of page faults into a few.

#include <cstddef>

namespace huge_pages {

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes),
// which must not have been touched yet to gain anything. A hint only: where
// the system has no such pages nothing changes.
void advise(const void* data, std::size_t bytes);

}  // namespace huge_pages
