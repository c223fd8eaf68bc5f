#pragma once
// Many extracts read with many threads: workers locate a chunk's nodes in
// the areas (the coordinates converted, each node tested against the areas
// of its column) and write the text of those some extract keeps; the pass
// takes them in order and reads the chunk's other constructs again itself,
// deciding its ways and relations as one thread does.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "clipping/chunk_pipeline.hpp"
#include "clipping/element_log.hpp"
#include "clipping/element_reading.hpp"
#include "polygon/area_index.hpp"
#include "reader/osm_lexer.hpp"
#include "reader/osm_parser.hpp"
#include "streams/geo_base.hpp"
#include "streams/osm_writer.hpp"
#include "support/input_place.hpp"
#include "support/mapped_file.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// What a worker made of a chunk, in document order.
struct LocatedNodeLog {
    struct Entry {
        const char* read_again;  // the start of a construct other than a node, or null for a node
        commons::ElementId id;
        std::uint32_t first_holding;  // in holding
        std::uint32_t holdings;
    };
    void clear() {
        entries.clear();
        holding.clear();
        texts.clear_gathered();
        ids_first_and_only = true;
    }
    std::vector<Entry> entries;
    std::vector<std::uint32_t> holding;  // the areas holding each node, in turn
    geo_base::Output texts;              // a piece for each node an area holds, when the pass writes nodes
    bool ids_first_and_only = true;      // of the nodes
};

// Pass::WRITES_NODES says whether it writes a node's text; it takes a node
// with on_located_node(id, areas holding it, its text or nothing).
template <class Pass>
class LocatedNodeChunks {
public:
    using Result = LocatedNodeLog;
    LocatedNodeChunks(Pass& pass, const polygon::AreaIndex& areas, const support::MappedFile& input)
        : pass_(pass), areas_(areas), input_(input), tokenizer_(input), parser_(pass, tokenizer_) {}

    class ChunkReader {
    public:
        explicit ChunkReader(LocatedNodeChunks& chunks)
            : recorder_{{}, chunks.areas_, nullptr}, tokenizer_(chunks.input_), parser_(recorder_, tokenizer_) {}
        const char* read(const char* start, const char* limit, LocatedNodeLog& log) {
            log.clear();
            recorder_.log = &log;
            tokenizer_.move_to(start);
            const commons::UnreportedFailures unreported;
            return parser_.read_constructs_before(limit);
        }

    private:
        struct Recorder : osm_parser::HandlerBase {
            const polygon::AreaIndex& areas;
            LocatedNodeLog* log;
            // Every construct is read again unless it is a node.
            void on_construct(const char* start) { log->entries.push_back({start, 0, 0, 0}); }
            void on_node(osm_parser::ObjectAttributes attributes, std::span<const osm_parser::EmptyElement> tags) {
                log->ids_first_and_only &= id_first_and_only(attributes, false);
                const NodePoint point = read_node_point(attributes);
                LocatedNodeLog::Entry& entry = log->entries.back();
                entry = {nullptr, point.id, static_cast<std::uint32_t>(log->holding.size()), 0};
                areas.for_each_holding(point.lon, point.lat, [this](std::uint32_t area) { log->holding.push_back(area); });
                entry.holdings = static_cast<std::uint32_t>(log->holding.size()) - entry.first_holding;
                if (Pass::WRITES_NODES && entry.holdings > 0) {
                    const ObjectTexts texts = read_object_texts(attributes);
                    geo_base::write_node(log->texts, texts.id, texts.lat, texts.lon, attributes, tags);
                }
            }
        };
        Recorder recorder_;
        osm_lexer::Tokenizer tokenizer_;
        osm_parser::Parser<Recorder, osm_parser::Grammar::Fast> parser_;
    };

    void apply(const LocatedNodeLog& log) {
        const char* const texts = log.texts.gathered_bytes();
        const std::span<const std::size_t> text_ends = log.texts.gathered_piece_ends();
        std::size_t text = 0;
        for (const LocatedNodeLog::Entry& entry : log.entries) {
            if (entry.read_again != nullptr) {
                tokenizer_.move_to(entry.read_again);
                parser_.read_construct();
                continue;
            }
            const auto holding = std::span(log.holding).subspan(entry.first_holding, entry.holdings);
            std::string_view node_text;
            if (Pass::WRITES_NODES && !holding.empty()) {
                const std::size_t begin = text == 0 ? 0 : text_ends[text - 1];
                node_text = std::string_view(texts + begin, text_ends[text] - begin);
                ++text;
            }
            pass_.on_located_node(entry.id, holding, node_text);
        }
        if constexpr (NodeIdOrderHook<Pass>) pass_.on_node_id_order(log.ids_first_and_only);
    }

private:
    Pass& pass_;
    const polygon::AreaIndex& areas_;
    const support::MappedFile& input_;
    osm_lexer::Tokenizer tokenizer_;  // the constructs the pass reads again
    osm_parser::Parser<Pass, osm_parser::Grammar::Fast> parser_;
};

}  // namespace clipping
