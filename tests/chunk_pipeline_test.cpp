// Where chunks of a document may start, which bytes text mode leaves alone,
// and how the pipeline hands the chunks its workers read to the ordering
// thread.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "clipping/chunk_pipeline.hpp"
#include "support/mapped_file.hpp"
#include "temp_dir.hpp"

namespace {

using clipping::element_line_after;
using clipping::plain_text;

// The offset of the chunk start found from `from` on, or the text's size.
std::size_t start_after(std::string_view text, std::size_t from) {
    return static_cast<std::size_t>(element_line_after(text.data() + from, text.data() + text.size()) - text.data());
}

TEST(ChunkStart, IsALineThatStartsAnObjectTag) {
    const std::string text =
        "<osm>\n"
        "  <node id=\"1\"/>\n"
        "  <way id=\"2\">\n"
        "    <nd ref=\"1\"/>\n"
        "  </way>\n"
        "\t<relation\tid=\"3\">\n"
        "  <nodes/> <node id=\"4\"/>\n";
    const std::size_t node = text.find("<node"), way = text.find("<way"), relation = text.find("<relation");
    EXPECT_EQ(start_after(text, 0), node);
    EXPECT_EQ(start_after(text, node), way);  // not the line it stands on
    EXPECT_EQ(start_after(text, way + 1), relation);  // nd and closing tags are not starts
    EXPECT_EQ(start_after(text, relation + 1), text.size());  // nor a tag after another on its line
}

TEST(ChunkStart, NoneBeforeTheEnd) {
    const std::string text = "  <node id=\"1\"/>\n  <node";  // a tag cut by the end
    EXPECT_EQ(start_after(text, 0), text.size());
    EXPECT_EQ(start_after("", 0), 0u);
}

TEST(PlainText, CrAndSubstituteAreNot) {
    const std::string plain(200, 'a');
    EXPECT_TRUE(plain_text(plain.data(), plain.data() + plain.size()));
    for (const char special : {'\r', '\x1a'}) {
        for (const std::size_t at : {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{199}}) {
            std::string text = plain;
            text[at] = special;
            EXPECT_FALSE(plain_text(text.data(), text.data() + text.size())) << at;
            EXPECT_TRUE(plain_text(text.data(), text.data() + at)) << at;
        }
    }
}

// A Work that reads a chunk by recording its bounds: it fails at one chunk,
// and every third line asks to be judged again.
struct RecordingWork {
    struct Result {
        const char* start = nullptr;
        const char* limit = nullptr;
        bool to_judge = false;
        int judgings = 0;
        bool judged_by_worker = false;
    };
    class ChunkReader {
    public:
        explicit ChunkReader(RecordingWork& work) : work_(work) {}
        const char* read(const clipping::ChunkBytes&, const char* start, const char* limit, Result& result) {
            if (start == work_.failing) throw std::runtime_error("unreadable chunk");
            result = Result{start, limit, work_.to_judge(start), 0, false};
            return limit;
        }
        static bool may_judge_again(const Result& result) { return result.to_judge; }
        bool judge_again(Result& result) {
            result.to_judge = false;
            ++result.judgings;
            result.judged_by_worker = true;
            work_.judged_by_workers.fetch_add(1);
            return true;
        }

    private:
        RecordingWork& work_;
    };

    bool to_judge(const char* start) const { return (start - text) / LINE % 3 == 0; }

    static constexpr std::ptrdiff_t LINE = 21;  // "  <node id=\"00042\"/>\n"
    const char* text = nullptr;
    const char* failing = nullptr;
    std::atomic<int> judged_by_workers{0};
};
static_assert(clipping::JudgeAgainAheadHook<RecordingWork::ChunkReader, RecordingWork::Result>);

struct PipelineCase {
    unsigned threads;
    int failing_chunk;  // -1: none
    int chunk_with_cr;  // -1: none
};

class ChunkPipelineRun : public ::testing::TestWithParam<PipelineCase> {};

// The ordering thread receives every chunk in order, up to the first that a
// worker could not take as read, whatever the number of workers; each chunk
// that asks to be judged again is judged once, by a waiting worker or else by
// the ordering thread.
TEST_P(ChunkPipelineRun, HandsTheChunksOverInOrder) {
    const PipelineCase c = GetParam();
    constexpr std::size_t CHUNK_BYTES = 256;
    std::string text;
    for (int i = 0; i < 400; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "  <node id=\"%05d\"/>\n", i);
        text += line;
    }
    ASSERT_EQ(text.size(), 400 * RecordingWork::LINE);
    const auto start_of = [&](const char* data, int chunk) {
        return chunk == 0 ? data : clipping::element_line_after(data + chunk * CHUNK_BYTES, data + text.size());
    };
    if (c.chunk_with_cr >= 0) text[start_of(text.data(), c.chunk_with_cr) - text.data() + 12] = '\r';
    TempDir dir;
    const std::string path = dir.write("chunks.osm", text);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    support::MappedFile input(fd, path);
    ::close(fd);
    const char* const data = input.data();
    const char* const end = data + text.size();
    const int chunks = static_cast<int>((text.size() + CHUNK_BYTES - 1) / CHUNK_BYTES);

    RecordingWork work;
    work.text = data;
    if (c.failing_chunk >= 0) work.failing = start_of(data, c.failing_chunk);
    int first_bad = chunks;
    for (const int bad : {c.failing_chunk, c.chunk_with_cr})
        if (bad >= 0) first_bad = std::min(first_bad, bad);
    // The chunks read before the ordering thread takes any, one in each slot.
    const int read_first = static_cast<int>(c.threads) + 4;
    int judged_while_waiting = 0;
    for (int chunk = 0; chunk < read_first; ++chunk)
        judged_while_waiting += chunk != c.failing_chunk && chunk != c.chunk_with_cr && work.to_judge(start_of(data, chunk));

    clipping::MappedChunks source(input, data, CHUNK_BYTES);
    clipping::ChunkPipeline<RecordingWork, clipping::MappedChunks> pipeline(work, source, 0, {c.threads, CHUNK_BYTES, false});
    // Workers that wait for a slot judge the chunks read before them again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (work.judged_by_workers.load() < judged_while_waiting && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(work.judged_by_workers.load(), judged_while_waiting);

    std::vector<std::pair<const char*, const char*>> received;
    const clipping::ChunkBytes* bytes = nullptr;
    while (RecordingWork::Result* result = pipeline.next_chunk(bytes)) {
        const int chunk = static_cast<int>(received.size());
        if (result->to_judge) {  // not judged by a worker: the ordering thread judges it
            result->to_judge = false;
            ++result->judgings;
        }
        EXPECT_EQ(result->judgings, work.to_judge(result->start) ? 1 : 0) << chunk;
        if (chunk < read_first && work.to_judge(result->start)) {
            EXPECT_TRUE(result->judged_by_worker) << chunk;
        }
        received.emplace_back(result->start, result->limit);
    }
    std::vector<std::pair<const char*, const char*>> expected;
    for (int chunk = 0; chunk < first_bad; ++chunk) expected.emplace_back(start_of(data, chunk), start_of(data, chunk + 1));
    EXPECT_EQ(received, expected);
    EXPECT_EQ(data + pipeline.at(), first_bad < chunks ? start_of(data, first_bad) : end);  // the ordering thread reads on itself
}

INSTANTIATE_TEST_SUITE_P(Workers, ChunkPipelineRun,
                         ::testing::Values(PipelineCase{1, -1, -1}, PipelineCase{8, -1, -1}, PipelineCase{1, 5, -1},
                                           PipelineCase{8, 5, -1}, PipelineCase{8, 20, 9}, PipelineCase{8, 2, -1}));

}  // namespace
