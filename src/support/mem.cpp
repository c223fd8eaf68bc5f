#include "support/mem.hpp"

#include <bit>
#include <string>

#include "support/fatal_error.hpp"

namespace mem {

CompactIdTable::CompactIdTable(std::size_t expected_ids) {
    // The hash table stays at most half full.
    const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, expected_ids / PAGE_SIZE * 2));
    slots_.assign(wanted, Slot{0, nullptr});
    slot_mask_ = wanted - 1;
    slot_shift_ = 64 - std::countr_zero(wanted);
    pages_.reserve(expected_ids / PAGE_SIZE);
}

std::size_t CompactIdTable::slot_of(std::int64_t key) const {
    // Fibonacci hashing of the page number spreads consecutive pages evenly.
    const std::uint64_t page_number = static_cast<std::uint64_t>(key) >> 8;
    return static_cast<std::size_t>((page_number * 0x9E3779B97F4A7C15ull) >> slot_shift_);
}

std::uint8_t* CompactIdTable::find_page(std::int64_t key) const {
    for (std::size_t i = slot_of(key);; i = (i + 1) & slot_mask_) {
        const Slot& slot = slots_[i];
        if (slot.page == nullptr) return nullptr;
        if (slot.key == key) return slot.page;
    }
}

std::uint8_t* CompactIdTable::add_page(std::int64_t key) {
    if ((pages_.size() + 1) * 2 > slots_.size()) grow();
    pages_.push_back(std::make_unique<std::uint8_t[]>(PAGE_SIZE));
    std::uint8_t* page = pages_.back().get();
    std::size_t i = slot_of(key);
    while (slots_[i].page != nullptr) i = (i + 1) & slot_mask_;
    slots_[i] = Slot{key, page};
    return page;
}

void CompactIdTable::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{0, nullptr});
    slot_mask_ = slots_.size() - 1;
    --slot_shift_;
    for (const Slot& slot : old) {
        if (slot.page == nullptr) continue;
        std::size_t i = slot_of(slot.key);
        while (slots_[i].page != nullptr) i = (i + 1) & slot_mask_;
        slots_[i] = slot;
    }
}

void CompactIdTable::set_mark_elsewhere(commons::ElementId id, int value) {
    if (value < 0 || value > 254)
        commons::fail_invalid_argument("mark " + std::to_string(value) + " is not in 0..254");
    const std::int64_t key = page_key(id);
    std::uint8_t* page = key == cached_key_ ? cached_page_ : find_page(key);
    if (page == nullptr) page = add_page(key);
    cached_key_ = key;
    cached_page_ = page;
    page[id & 255] = static_cast<std::uint8_t>(value + 1);
}

CompactIdTable create_id_table(std::size_t expected_ids) { return CompactIdTable(expected_ids); }

}  // namespace mem
