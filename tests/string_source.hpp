#pragma once
// Feeds a tokenizer from memory, at most `piece` bytes per read, so tokens can
// be split across reads at any position.

#include <algorithm>
#include <cstring>
#include <string>

#include "streams/geo_base.hpp"

struct StringSource {
    static inline std::string data;
    static inline std::size_t pos = 0;
    static inline std::size_t piece = streams::INPUT_AREA_SIZE;
    static inline std::size_t reads = 0;

    static streams::ByteSource start(std::string text, std::size_t piece_size = streams::INPUT_AREA_SIZE) {
        data = std::move(text);
        pos = 0;
        piece = piece_size;
        reads = 0;
        return &read;
    }
    static std::size_t read(char* destination, std::size_t max) {
        ++reads;
        const std::size_t count = std::min({max, piece, data.size() - pos});
        std::memcpy(destination, data.data() + pos, count);
        pos += count;
        return count;
    }
};
