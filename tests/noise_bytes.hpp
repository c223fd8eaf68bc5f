#pragma once
// Bytes without structure, the same for the same seed: a linear congruential
// generator's high byte, so that compressors find nothing to gain.

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}
