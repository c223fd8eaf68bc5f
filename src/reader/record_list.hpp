#pragma once
// A growable array of plain records, reused from element to element: the
// append the grammar does for every attribute stays a store and an add.

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace reader {

template <class Record>
class RecordList {
    static_assert(std::is_trivially_copyable_v<Record>);

public:
    [[gnu::always_inline]] void push_back(const Record& record) {
        if (size_ == capacity_) [[unlikely]] grow(size_ + 1);
        data_[size_++] = record;
    }
    // Room for `count` more records after the last, filled from the front,
    // then added by commit.
    [[gnu::always_inline]] Record* reserve(std::size_t count) {
        if (capacity_ - size_ < count) [[unlikely]] grow(size_ + count);
        return data_.get() + size_;
    }
    void commit(std::size_t count) { size_ += count; }
    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Record* data() { return data_.get(); }
    const Record* data() const { return data_.get(); }
    Record& operator[](std::size_t i) { return data_[i]; }
    const Record& operator[](std::size_t i) const { return data_[i]; }
    Record* begin() { return data_.get(); }
    Record* end() { return data_.get() + size_; }
    operator std::span<const Record>() const { return {data_.get(), size_}; }

private:
    [[gnu::noinline]] void grow(std::size_t needed) {
        std::size_t grown = capacity_ == 0 ? 64 : capacity_ * 2;
        while (grown < needed) grown *= 2;
        auto larger = std::make_unique_for_overwrite<Record[]>(grown);
        if (size_ > 0) std::memcpy(static_cast<void*>(larger.get()), data_.get(), size_ * sizeof(Record));
        data_ = std::move(larger);
        capacity_ = grown;
    }

    std::unique_ptr<Record[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace reader
