// Reads an OSM XML file through the real reading path with a handler that
// only counts events, and reports the throughput.
//
//   vantrel_parse_bench FILE [ROUNDS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "reader/osm_parser.hpp"
#include "streams/geo_base.hpp"
#include "support/fatal_error.hpp"

namespace {

// Parses the named file in full once per round, with handlers that only increment counters, so the
// time is spent on opening, reading, tokenizing and dispatching. Each round gets a fresh input and
// tokenizer; main keeps the fastest time and prints the counts of the last round.
struct EventCounter : support::HandlerBase {
    std::size_t nodes = 0, ways = 0, relations = 0, others = 0;
    void on_other_element(const support::EmptyElement&) { ++others; }
    void on_node(support::ObjectAttributes, std::span<const support::EmptyElement>) { ++nodes; }
    void on_way(support::ObjectAttributes, std::span<const support::WayChild>) { ++ways; }
    void on_relation(support::ObjectAttributes, std::span<const support::RelationChild>) { ++relations; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vantrel_parse_bench FILE [ROUNDS]\n");
        return 1;
    }
    const std::string path = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    // Size on disk in units of 1e6 bytes: 250,000,000 bytes read in 2 s are reported as 125 MB/s.
    const double megabytes = static_cast<double>(info.st_size) / 1e6;
    // Larger than any real round, so the first one replaces it.
    double best = 1e300;
    EventCounter counter;
    try {
        for (int round = 0; round < rounds; ++round) {
            // Starting from zero keeps the final counts those of one pass; otherwise three rounds
            // would triple them.
            counter = EventCounter{};
            const auto start = std::chrono::steady_clock::now();
            streams::InputSource input = streams::set_input(path);
            reader::Tokenizer tokenizer(input.tokenizer_source);
            reader::parse_osm(counter, tokenizer);
            input.stream->close();
            // Taken after close, so the time covers opening and closing too.
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("round %d: %.3f s, %.0f MB/s\n", round + 1, seconds, megabytes / seconds);
            if (seconds < best) best = seconds;
        }
    } catch (const support::FatalError& error) {
        // Exit status 2 sets a failure while reading apart from status 1, given for a missing
        // argument or a failed stat.
        const std::string line = support::fatal_error_line(error.report());
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 2;
    }
    std::printf("%s: %.0f MB, %zu nodes, %zu ways, %zu relations; best %.3f s, %.0f MB/s\n", path.c_str(), megabytes,
                counter.nodes, counter.ways, counter.relations, best, megabytes / best);
    return 0;
}
