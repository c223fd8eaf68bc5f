/*
 * Manages storage whose bytes may begin part-way into the first page: growth keeps that offset,
 * restarts change it, and offset plus capacity_ stays the allocated size.
 */
#include "streams/output_buffer.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace streams {

void OutputBuffer::reserve_more(std::size_t count) {
    const std::size_t in_page = static_cast<std::size_t>(data_ - storage_);
    // A first small request of 100 bytes gives max(100, 0, 65536) = 65536; later growth at least
    // doubles.
    const std::size_t wanted = std::max({size_ + count, capacity_ * 2, least_capacity_});
    char* grown = static_cast<char*>(::operator new(in_page + wanted, std::align_val_t{PAGE}));
    if (size_ > 0) std::memcpy(grown + in_page, data_, size_);
    release_storage();
    storage_ = grown;
    data_ = grown + in_page;
    capacity_ = wanted;
}

void OutputBuffer::release_storage() {
    if (storage_ == nullptr) return;
    ::operator delete(storage_, std::align_val_t{PAGE});
}

void OutputBuffer::clear() {
    capacity_ += static_cast<std::size_t>(data_ - storage_);
    data_ = storage_;
    size_ = 0;
}

void OutputBuffer::start_at(std::size_t in_page) {
    // Uses the old offset, so it must precede the move of data_: capacity 65536 at offset 0
    // becomes 65436 at offset 100.
    capacity_ = capacity_ + offset_in_page() - in_page;
    data_ = storage_ + in_page;
    size_ = 0;
}

OutputBuffer::~OutputBuffer() { release_storage(); }

void OutputBuffer::swap(OutputBuffer& other) noexcept {
    std::swap(storage_, other.storage_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(least_capacity_, other.least_capacity_);
}

}  // namespace streams
