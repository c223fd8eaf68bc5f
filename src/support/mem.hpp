#pragma once
// Marks 0..254 for element ids, one byte per id in pages of 256 ids.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/commons.hpp"

namespace mem {

// find_mark's answer for an id that has no mark: the element that refers to
// it is postponed, or the object is missing from the input.
inline constexpr int NO_MARK = -1;

class CompactIdTable {
public:
    explicit CompactIdTable(std::size_t expected_ids);

    // value 0..254; anything else is an invalid argument.
    void set_mark(commons::ElementId id, int value) {
        const std::int64_t key = page_key(id);
        if (key != cached_key_ || static_cast<unsigned>(value) > 254) [[unlikely]] {
            set_mark_elsewhere(id, value);
            return;
        }
        cached_page_[id & 255] = static_cast<std::uint8_t>(value + 1);
    }

    // The last value stored for id, or NO_MARK.
    int find_mark(commons::ElementId id) const {
        const std::int64_t key = page_key(id);
        if (key != cached_key_) {
            std::uint8_t* page = find_page(key);
            if (page == nullptr) return NO_MARK;
            cached_key_ = key;
            cached_page_ = page;
        }
        // A stored byte is value + 1, so an empty byte gives NO_MARK.
        return int{cached_page_[id & 255]} - 1;
    }

private:
    static constexpr std::size_t PAGE_SIZE = 256;
    // No page key has low bits set, so this never matches a real page.
    static constexpr std::int64_t NO_KEY = 1;

    struct Slot {
        std::int64_t key;
        std::uint8_t* page;  // nullptr: the slot is free
    };

    static std::int64_t page_key(commons::ElementId id) { return id & ~std::int64_t{255}; }
    std::size_t slot_of(std::int64_t key) const;
    std::uint8_t* find_page(std::int64_t key) const;
    std::uint8_t* add_page(std::int64_t key);
    void set_mark_elsewhere(commons::ElementId id, int value);
    void grow();

    std::vector<Slot> slots_;
    std::size_t slot_mask_ = 0;
    int slot_shift_ = 0;
    std::vector<std::unique_ptr<std::uint8_t[]>> pages_;
    mutable std::int64_t cached_key_ = NO_KEY;
    mutable std::uint8_t* cached_page_ = nullptr;
};

CompactIdTable create_id_table(std::size_t expected_ids);

}  // namespace mem
