#include "streams/bzip2_encoder.hpp"

#include <gtest/gtest.h>

#include <bzlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "noise_bytes.hpp"

namespace {

// OSM-like text that repeats with small changes, as real extracts do.
std::string xml_like(std::size_t size) {
    std::string text;
    for (unsigned id = 1; text.size() < size; ++id)
        text += "  <node id=\"" + std::to_string(id * 7919 % 100003) + "\" lat=\"47.1" + std::to_string(id % 97) +
                "\" lon=\"9.5" + std::to_string(id % 89) + "\">\n    <tag k=\"highway\" v=\"residential\"/>\n  </node>\n";
    return text.substr(0, size);
}

// Every stream libbz2 decodes to the bytes given: runs at the run coding's
// bounds, block boundaries (a piece of more than two blocks, a run across
// one, bytes without runs up to one), text, noise, one byte and none.
TEST(Bzip2Encoder, StreamsDecodeToTheirBytes) {
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"runs", std::string(3, 'a') + "b" + std::string(4, 'c') + "d" + std::string(5, 'e') + std::string(255, 'f') +
                     std::string(256, 'g') + std::string(1000, 'h') + "ij"},
        {"text of three blocks", xml_like(2'100'000)},
        {"a run across a block's end", xml_like(899'900) + std::string(300, ' ') + xml_like(5000)},
        {"noise", noise(300'000, 7)},
        {"noise past a block's end, no run to stop at", noise(1'000'000, 11)},
        {"two letters", "ab"},
    };
    streams::bzip2_blocks::Bzip2Encoder encoder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(encoder.compress(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()));
        const std::span<const unsigned char> stream = encoder.stream();
        std::string decoded(c.bytes.size() + 1, '\0');
        auto length = static_cast<unsigned>(decoded.size());
        ASSERT_EQ(BZ2_bzBuffToBuffDecompress(decoded.data(), &length, reinterpret_cast<char*>(const_cast<unsigned char*>(stream.data())),
                                             static_cast<unsigned>(stream.size()), 0, 0),
                  BZ_OK);
        decoded.resize(length);
        EXPECT_EQ(decoded, c.bytes);
    }
}

// A block that is one string repeated has rotations equal to each other,
// which the sort does not order: it is left to libbz2.
TEST(Bzip2Encoder, RefusesABlockOfOneStringRepeated) {
    streams::bzip2_blocks::Bzip2Encoder encoder;
    std::string repeated;
    for (int i = 0; i < 1000; ++i) repeated += "<a/>";
    EXPECT_FALSE(encoder.compress(reinterpret_cast<const unsigned char*>(repeated.data()), repeated.size()));
    // As the run coding leaves a long run of one byte: four and a count of
    // 251, again and again.
    const std::string run(255 * 400, 'z');
    EXPECT_FALSE(encoder.compress(reinterpret_cast<const unsigned char*>(run.data()), run.size()));
}

}  // namespace
