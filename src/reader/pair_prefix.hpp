#pragma once
// The bytes that lead an attribute's value, ` name="` (spacing, the name, '='
// and the opening quote), as last seen at one place of an element. Elements
// of one kind repeat their attribute names in the same order, so the next
// element's attribute at that place is usually recognised by comparing these
// bytes at once instead of scanning them one class at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace reader {

struct PairPrefix {
    static constexpr std::size_t MAX_LENGTH = 16;

    std::array<char, MAX_LENGTH> bytes{};
    // Bit i set for byte i of the prefix; the 17th bit, which no comparison of
    // 16 bytes can set, stands for nothing learned yet.
    std::uint32_t mask = 1u << MAX_LENGTH;
    std::uint8_t length = 0;
    std::uint8_t name_offset = 0;
    std::uint8_t name_length = 0;

    // Remembers the prefix of a pair read from `start` on, when it is short
    // enough to be compared at once; false, keeping the one before, otherwise.
    bool learn(const char* start, std::string_view name, std::string_view value) {
        const auto prefix_length = static_cast<std::size_t>(value.data() + 1 - start);
        if (prefix_length > MAX_LENGTH) return false;
        bytes.fill(0);
        std::memcpy(bytes.data(), start, prefix_length);
        length = static_cast<std::uint8_t>(prefix_length);
        mask = (1u << prefix_length) - 1;
        name_offset = static_cast<std::uint8_t>(name.data() - start);
        name_length = static_cast<std::uint8_t>(name.size());
        return true;
    }
};

// The prefixes of the first attributes of one kind of element, by place,
// with what the grammar made of each name.
template <class Kind>
struct LearnedPrefixes {
    static constexpr std::size_t PLACES = 16;
    std::array<PairPrefix, PLACES> prefixes{};
    std::array<Kind, PLACES> kinds{};
};

}  // namespace reader
