#pragma once
// Many extracts read with many threads: workers locate a chunk's nodes in
// the areas (the coordinates converted, each node tested against the areas
// of its column) and write the text of those some extract keeps; a pass
// with a WayJudge has them judge ways too while the node marks are frozen.
// The pass takes it all in order and reads the chunk's other constructs
// again itself, deciding them as one thread does.

#include <cstdint>
#include <span>
#include <type_traits>
#include <string_view>
#include <vector>

#include "clipping/chunk_pipeline.hpp"
#include "clipping/element_log.hpp"
#include "clipping/element_reading.hpp"
#include "clipping/many_extracts.hpp"
#include "polygon/area_index.hpp"
#include "reader/osm_lexer.hpp"
#include "reader/osm_parser.hpp"
#include "streams/geo_base.hpp"
#include "streams/osm_writer.hpp"
#include "support/input_place.hpp"
#include "support/osm_records.hpp"

namespace clipping {

template <class Pass>
struct WayJudgeOrNone {
    using type = void;
};
template <class Pass>
    requires ManyWayJudgeHook<Pass>
struct WayJudgeOrNone<Pass> {
    using type = typename Pass::WayJudge;
};

// What a worker made of a chunk, in document order.
struct LocatedNodeLog {
    enum class Kind : std::uint8_t { read_again, node, judged_way, located_way };
    struct Entry {
        const char* start;  // of the construct
        Kind kind;
        std::uint32_t epoch;  // a judged way's
        support::ElementId id;
        std::uint32_t first_holding;  // in holding; a located way's first node in way_nodes
        std::uint32_t holdings;       // a located way's nodes
        bool id_first_and_only = false;  // a located way's
    };
    void clear() {
        entries.clear();
        holding.clear();
        way_nodes.clear();
        texts.clear_gathered();
        ids_first_and_only = true;
    }
    std::vector<Entry> entries;
    std::vector<std::uint32_t> holding;  // the areas holding each node, and keeping each way judged, in turn
    std::vector<support::ElementId> way_nodes;  // of each way located, in turn
    // A piece for each node an area holds, when the pass writes nodes, and
    // for each extract that keeps a way judged.
    streams::Output texts;
    bool ids_first_and_only = true;      // of the nodes
};


// Pass::WRITES_NODES says whether it writes a node's text; it takes a node
// with on_located_node(id, areas holding it, its text or nothing), and a
// judged way with on_judged_way (false: read it again).
template <class Pass>
class LocatedNodeChunks {
public:
    using Result = LocatedNodeLog;
    // `name` names the input.
    LocatedNodeChunks(Pass& pass, const polygon::AreaIndex& areas, std::string_view name)
        : pass_(pass), areas_(areas), name_(name), tokenizer_(name), parser_(pass, tokenizer_) {
        pass.expect_many_threads();
    }

    class ChunkReader {
    public:
        explicit ChunkReader(LocatedNodeChunks& chunks)
            : recorder_(chunks.areas_, chunks.pass_), tokenizer_(chunks.name_), parser_(recorder_, tokenizer_) {}
        const char* read(const ChunkBytes& bytes, const char* start, const char* limit, LocatedNodeLog& log) {
            log.clear();
            recorder_.log = &log;
            tokenizer_.read_range(bytes.begin, bytes.end, bytes.place);
            tokenizer_.move_to(start);
            const support::UnreportedFailures unreported;
            if constexpr (ManyWayJudgeHook<Pass>) {
                recorder_.judge.begin_chunk();
                struct Ending {
                    typename Pass::WayJudge& judge;
                    ~Ending() { judge.end_chunk(); }
                } ending{recorder_.judge};
                return parser_.read_constructs_before(limit);
            } else {
                return parser_.read_constructs_before(limit);
            }
        }

    private:
        struct NoJudge {
            explicit NoJudge(Pass&) {}
        };
        using Judge = std::conditional_t<ManyWayJudgeHook<Pass>, typename WayJudgeOrNone<Pass>::type, NoJudge>;
        struct Recorder : support::HandlerBase {
            Recorder(const polygon::AreaIndex& index, Pass& pass) : areas(index), judge(pass) {}
            const polygon::AreaIndex& areas;
            LocatedNodeLog* log = nullptr;
            Judge judge;
            // Every construct is read again unless it is a node or a way judged.
            void on_construct(const char* start) {
                log->entries.push_back({start, LocatedNodeLog::Kind::read_again, 0, 0, 0, 0});
            }
            void on_way(support::ObjectAttributes attributes, std::span<const support::WayChild> children) {
                if constexpr (ManyWayLocateHook<Pass>) {
                    // As the pass converts them: the nodes, then the way's id.
                    const auto first = static_cast<std::uint32_t>(log->way_nodes.size());
                    for (const support::WayChild& child : children)
                        if (child.kind == support::WayChild::Kind::Nd)
                            log->way_nodes.push_back(support::parse_id(child.ref, support::ND_REF));
                    LocatedNodeLog::Entry& entry = log->entries.back();
                    entry.id = support::parse_id(read_object_texts(attributes).id, support::WAY_ID);
                    entry.kind = LocatedNodeLog::Kind::located_way;
                    entry.first_holding = first;
                    entry.holdings = static_cast<std::uint32_t>(log->way_nodes.size()) - first;
                    entry.id_first_and_only = id_first_and_only(attributes, true);
                } else if constexpr (ManyWayJudgeHook<Pass>) {
                    LocatedNodeLog::Entry& entry = log->entries.back();
                    const auto first = static_cast<std::uint32_t>(log->holding.size());
                    if (!judge.judge(attributes, children, log->texts, entry.id, entry.epoch, log->holding)) return;
                    entry.kind = LocatedNodeLog::Kind::judged_way;
                    entry.first_holding = first;
                    entry.holdings = static_cast<std::uint32_t>(log->holding.size()) - first;
                }
            }
            void on_node(support::ObjectAttributes attributes, std::span<const support::EmptyElement> tags) {
                log->ids_first_and_only &= id_first_and_only(attributes, false);
                const NodePoint point = read_node_point(attributes);
                LocatedNodeLog::Entry& entry = log->entries.back();
                entry.kind = LocatedNodeLog::Kind::node;
                entry.id = point.id;
                entry.first_holding = static_cast<std::uint32_t>(log->holding.size());
                areas.for_each_holding(point.lon, point.lat, [this](std::uint32_t area) { log->holding.push_back(area); });
                entry.holdings = static_cast<std::uint32_t>(log->holding.size()) - entry.first_holding;
                if (Pass::WRITES_NODES && entry.holdings > 0) {
                    const ObjectTexts texts = read_object_texts(attributes);
                    streams::write_node(log->texts, texts.id, texts.lat, texts.lon, attributes, tags);
                }
            }
        };
        Recorder recorder_;
        reader::Tokenizer tokenizer_;
        reader::Parser<Recorder, reader::Grammar::Fast> parser_;
    };

    void apply(const LocatedNodeLog& log, const ChunkBytes& bytes) {
        tokenizer_.read_range(bytes.begin, bytes.end, bytes.place);
        const char* const texts = log.texts.gathered_bytes();
        const std::span<const std::size_t> text_ends = log.texts.gathered_piece_ends();
        std::size_t text = 0;
        const auto next_text = [&] {
            const std::size_t begin = text == 0 ? 0 : text_ends[text - 1];
            ++text;
            return std::string_view(texts + begin, text_ends[text - 1] - begin);
        };
        for (const LocatedNodeLog::Entry& entry : log.entries) {
            if constexpr (ManyWayLocateHook<Pass>) {
                if (entry.kind == LocatedNodeLog::Kind::located_way &&
                    pass_.on_located_way(entry.id, std::span(log.way_nodes).subspan(entry.first_holding, entry.holdings),
                                         entry.id_first_and_only))
                    continue;
            }
            if (entry.kind == LocatedNodeLog::Kind::judged_way) {
                if constexpr (ManyWayJudgeHook<Pass>) {
                    const auto holding = std::span(log.holding).subspan(entry.first_holding, entry.holdings);
                    if (pass_.on_judged_way(entry.id, entry.epoch, holding, next_text)) continue;
                    text += holding.size();  // its texts passed over
                }
            }
            if (entry.kind != LocatedNodeLog::Kind::node) {
                tokenizer_.move_to(entry.start);
                parser_.read_construct();
                continue;
            }
            const auto holding = std::span(log.holding).subspan(entry.first_holding, entry.holdings);
            std::string_view node_text;
            if (Pass::WRITES_NODES && !holding.empty()) node_text = next_text();
            pass_.on_located_node(entry.id, holding, node_text);
        }
        if constexpr (NodeIdOrderHook<Pass>) pass_.on_node_id_order(log.ids_first_and_only);
    }

private:
    Pass& pass_;
    const polygon::AreaIndex& areas_;
    const std::string_view name_;
    reader::Tokenizer tokenizer_;  // the constructs the pass reads again
    reader::Parser<Pass, reader::Grammar::Fast> parser_;
};

}  // namespace clipping
