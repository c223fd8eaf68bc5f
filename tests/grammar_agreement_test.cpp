// The plain grammar, which defines the language, against the fast one on the
// documents at hand, whole, cut short at many places and fed in tiny reads:
// the same events and failures whichever way the tokenizer takes the bytes
// (the checks of the plain-versus-fast fuzz target, run by ctest).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "osm_recording.hpp"
#include "temp_dir.hpp"

namespace {

std::vector<std::filesystem::path> documents() {
    const std::filesystem::path source(VANTREL_SOURCE_DIR);
    std::vector<std::filesystem::path> found{source / "examples" / "town.osm"};
    for (const auto& entry : std::filesystem::directory_iterator(source / "tests" / "fixtures" / "clipping"))
        if (std::filesystem::exists(entry.path() / "in.osm")) found.push_back(entry.path() / "in.osm");
    for (const auto& entry : std::filesystem::directory_iterator(source / "fuzz" / "corpus" / "osm"))
        found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// The first `size` bytes of the text, handed over in the ways their hash
// picks; only whole documents may get megabytes of spaces.
std::string disagreement_on(const std::string& text, std::size_t size) {
    const auto* const bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return osm_recording::disagreement(osm_recording::start_input(bytes, size, size == text.size()));
}

TEST(GrammarAgreement, WholeDocumentsAndCutShort) {
    const std::vector<std::filesystem::path> found = documents();
    ASSERT_GT(found.size(), 30u);
    std::size_t accepted = 0;
    for (const auto& path : found) {
        const std::string text = TempDir::read(path.string());
        ASSERT_FALSE(text.empty()) << path;
        EXPECT_EQ(disagreement_on(text, text.size()), "") << path;
        accepted += osm_recording::parse<reader::Grammar::Plain>(0).failure.empty();
        // Cut short at about a hundred places spread over the document: each
        // cut parses it several times, with a buffer of megabytes each.
        const std::size_t step = 1 + text.size() / 100;
        for (std::size_t cut = 0; cut < text.size(); cut += step)
            ASSERT_EQ(disagreement_on(text, cut), "") << path << " cut at " << cut;
    }
    // The whole documents give the skipping checks objects to skip.
    EXPECT_GT(accepted, found.size() / 2);
}

// Every document read again in tiny reads, the seeds picking other pieces,
// windows, cuts and objects to skip.
TEST(GrammarAgreement, TinyReads) {
    for (const auto& path : documents()) {
        const std::string text = TempDir::read(path.string());
        for (std::uint32_t seed = 1; seed < 40; seed += 2) {
            const auto* const bytes = reinterpret_cast<const std::uint8_t*>(text.data());
            osm_recording::start_input(bytes, text.size(), false);
            EXPECT_EQ(osm_recording::disagreement(seed * 2654435761u), "") << path << " seed " << seed;
        }
    }
}

}  // namespace
