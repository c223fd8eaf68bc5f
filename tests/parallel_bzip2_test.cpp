#include "streams/parallel_bzip2.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "streams/bzip2_blocks.hpp"
#include "streams/stream_decoders.hpp"
#include "support/fatal_error.hpp"
#include "run_binary.hpp"
#include "temp_dir.hpp"

#if defined(VANTREL_WITH_BZIP2)
namespace {

using streams::CompressedBytes;
using streams::DecodedInput;

// Runs of a byte now and then, as text has, of at most `longest_run`: bzip2
// writes a run of 4 or more with a count byte, which adds to its values.
std::string noise_of(const std::vector<unsigned char>& alphabet, std::size_t size, std::uint32_t seed,
                     std::size_t longest_run = 40) {
    std::string text;
    text.reserve(size);
    for (std::uint32_t state = seed; text.size() < size;) {
        state = state * 1103515245u + 12345u;
        const std::size_t run = (state >> 28) == 0 ? 1 + (state >> 20) % longest_run : 1;
        std::size_t value = (state >> 16) % alphabet.size();
        if (!text.empty() && static_cast<char>(alphabet[value]) == text.back()) value = (value + 1) % alphabet.size();
        text.append(run, static_cast<char>(alphabet[value]));
    }
    return text;
}

// The byte values a block uses are written right after its header, as a
// map of 16 bits for each group of 16 values and 16 bits for each group used:
// a block of exactly these values holds the magic, by chance as it were, 105
// bits after its start.
std::vector<unsigned char> alphabet_spelling(std::uint64_t magic) {
    const auto group_map = static_cast<unsigned>(magic >> 32);
    const unsigned first_maps[2] = {static_cast<unsigned>(magic >> 16) & 0xFFFF, static_cast<unsigned>(magic) & 0xFFFF};
    std::vector<unsigned char> values;
    unsigned maps_used = 0;
    for (unsigned group = 0; group < 16; ++group) {
        if (((group_map >> (15 - group)) & 1) == 0) continue;
        const unsigned map = maps_used < 2 ? first_maps[maps_used] : 0x8000;  // later groups: their first value
        ++maps_used;
        for (unsigned value = 0; value < 16; ++value)
            if ((map >> (15 - value)) & 1) values.push_back(static_cast<unsigned char>(group * 16 + value));
    }
    return values;
}

class ParallelBzip2Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_command("bzip2")) GTEST_SKIP() << "bzip2 is not installed";
    }
    // `text` compressed by bzip2 at `level`, one stream per piece.
    std::string compressed(const std::vector<std::string>& pieces, int level = 1) {
        std::string file;
        for (const std::string& piece : pieces) {
            const std::string from = dir.write("piece", piece);
            const std::string to = dir.file("piece.bz2");
            EXPECT_EQ(std::system(("bzip2 -" + std::to_string(level) + " -c '" + from + "' > '" + to + "'").c_str()), 0);
            file += TempDir::read(to);
        }
        return file;
    }
    // All that a decoder delivers, in reads of 4 MiB at most; or its failure's report.
    template <class MakeDecoder>
    std::string decoded(const std::string& file, MakeDecoder make) {
        const std::string path = dir.write("in.bz2", file);
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::string all;
        try {
            std::unique_ptr<DecodedInput> decoder = make(CompressedBytes(fd, "in.bz2", ""));
            std::vector<char> piece(std::size_t{4} << 20);
            while (const std::size_t got = decoder->read(piece.data(), piece.size())) all.append(piece.data(), got);
        } catch (const support::FatalError& failure) {
            all = failure.report();
        }
        ::close(fd);
        return all;
    }
    std::string in_parallel(const std::string& file, unsigned workers = 3) {
        return decoded(file, [workers](CompressedBytes bytes) -> std::unique_ptr<DecodedInput> {
            return std::make_unique<streams::ParallelBzip2>(std::move(bytes), workers);
        });
    }
    std::string one_thread(const std::string& file) {
        return decoded(file, [](CompressedBytes bytes) { return streams::bzip2_stream_decoder(std::move(bytes)); });
    }

    TempDir dir;
};

// Blocks of one stream and of many, empty streams among them, blocks that
// hold a block or an end magic inside their data, and blocks that
// decompress to megabytes: the bytes of one thread.
TEST_F(ParallelBzip2Test, DeliversWhatOneThreadDecodes) {
    const std::vector<unsigned char> text = {'<', 'a', ' ', '=', '"', '1', '2', '/', '>', '\n', 'n', 'o', 'd', 'e'};
    const std::string long_text = noise_of(text, 700000, 1);
    const std::vector<unsigned char> false_block = alphabet_spelling(streams::bzip2_blocks::BLOCK_MAGIC);
    const std::vector<unsigned char> false_end = alphabet_spelling(streams::bzip2_blocks::END_MAGIC);
    struct Case {
        const char* what;
        std::vector<std::string> streams;
        std::string plain;
    };
    // Long runs of one byte: blocks that decompress to more than a worker holds.
    std::string runs;
    for (std::size_t i = 0; runs.size() < 9000000; ++i) runs.append(200 + i % 56, static_cast<char>('a' + i % 3));
    const std::string block_magics = noise_of(false_block, 450000, 2, 3);
    const std::string end_magics = noise_of(false_end, 450000, 3, 3);
    const Case cases[] = {
        {"one stream of blocks", {long_text}, long_text},
        {"streams of blocks, an empty one",
         {long_text.substr(0, 250000), "", long_text.substr(250000)}, long_text},
        {"a block magic in every block", {block_magics}, block_magics},
        {"an end magic in every block", {end_magics, end_magics}, end_magics + end_magics},
        {"one stream, empty", {""}, ""},
        {"blocks of long runs", {runs, long_text}, runs + long_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = compressed(c.streams);
        const std::string expected = one_thread(file);
        ASSERT_EQ(expected.size(), c.plain.size());
        ASSERT_TRUE(expected == c.plain);
        for (const unsigned workers : {1u, 4u}) {
            const std::string got = in_parallel(file, workers);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        }
    }
    // The crafted blocks do hold the magic inside, 105 bits after their start.
    const std::string file = compressed({block_magics});
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    EXPECT_EQ(streams::bzip2_blocks::bits_at(bytes, file.size() * 8, 32 + 105, 48), streams::bzip2_blocks::BLOCK_MAGIC);
    const std::string ends = compressed({end_magics});
    EXPECT_EQ(streams::bzip2_blocks::bits_at(reinterpret_cast<const unsigned char*>(ends.data()), ends.size() * 8, 32 + 105, 48),
              streams::bzip2_blocks::END_MAGIC);
}

// A file cut short or damaged anywhere fails, after the blocks before the
// damage, never delivering a byte that one thread would not.
TEST_F(ParallelBzip2Test, DamagedFilesFailNamingTheOffset) {
    const std::vector<unsigned char> text = {'<', 'a', ' ', '=', '"', '1', '2', '/', '>', '\n', 'n', 'o', 'd', 'e'};
    const std::string file = compressed({noise_of(text, 500000, 4), noise_of(text, 300000, 5)});
    const std::size_t second_stream = file.find("BZh1", 4);
    ASSERT_NE(second_stream, std::string::npos);
    for (const std::size_t cut : {std::size_t{2}, std::size_t{6}, file.size() / 3, second_stream - 1, second_stream + 2,
                                  file.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(in_parallel(file.substr(0, cut)),
                  "Failure(\"in.bz2: bzip2 data truncated at compressed byte " + std::to_string(cut) + "\")");
    }
    for (const std::size_t at : {std::size_t{5}, std::size_t{60}, file.size() / 2, second_stream + 1, file.size() - 3}) {
        SCOPED_TRACE(at);
        std::string damaged = file;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        const std::string got = in_parallel(damaged);
        EXPECT_EQ(got.rfind("Failure(\"in.bz2: corrupt bzip2 data at compressed byte ", 0), 0u) << got.substr(0, 200);
    }
}

}  // namespace
#endif
