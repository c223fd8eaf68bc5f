#pragma once
// Complete-object clipping of many extracts in one reading of each pass:
// each output gets what geo_complete's passes write for its extract alone.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "clipping/element_reading.hpp"
#include "clipping/extract_marks.hpp"
#include "clipping/geo_complete.hpp"
#include "clipping/many_extracts.hpp"
#include "clipping/marks.hpp"
#include "polygon/area_index.hpp"
#include "reader/osm_lexer.hpp"
#include "reader/osm_parser.hpp"
#include "streams/geo_base.hpp"
#include "streams/replay_postponed.hpp"
#include "support/input_place.hpp"
#include "support/mem.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// Made by the first pass, read by the second; nodes carry INSIDE and NEEDED.
using ManyMarks = clipping::ExtractMarks<support::CompactIdTable<4>>;

class Many_first_pass : public support::HandlerBase {
public:
    // The postponed relations are retried on up to `threads` threads.
    Many_first_pass(ManyMarks& marks, const polygon::AreaIndex& areas, std::uint32_t extracts, unsigned threads)
        : marks_(marks), areas_(areas), extracts_(extracts), threads_(threads) {}

    void on_node(support::ObjectAttributes attributes, std::span<const support::EmptyElement>);
    // A node located by a worker (clipping::LocatedNodeChunks).
    static constexpr bool WRITES_NODES = false;
    void on_located_node(support::ElementId id, std::span<const std::uint32_t> holding, std::string_view) {
        kept_.clear();
        for (const std::uint32_t extract : holding) kept_.push_back({extract, INSIDE});
        marks_.node_marks.set_marks(id, kept_);
    }
    void on_node_id_order(bool id_first_and_only) { ids_first_and_only_ &= id_first_and_only; }
    // Workers read ahead while this pass marks nodes (8 borders: 0.93 of the
    // time, 100 boxes 0.95; as in simple mode, the node marks alone).
    void expect_many_threads() { marks_.node_marks.prepare_for_threads(); }
    // A way whose ids a worker converted: false when it is postponed, to be
    // read again.
    static constexpr bool LOCATES_WAYS = true;
    bool on_located_way(support::ElementId id, std::span<const support::ElementId> nodes, bool id_first_and_only);
    void on_way(support::ObjectAttributes attributes, std::span<const support::WayChild> children) {
        ids_first_and_only_ &= clipping::id_first_and_only(attributes, true);
        if (!way(attributes, children, clipping::Lookup::postpone)) ways_.push(attributes, children);
    }
    void on_relation(support::ObjectAttributes attributes, std::span<const support::RelationChild> children) {
        ids_first_and_only_ &= clipping::id_first_and_only(attributes, true);
        relation(attributes, children);
    }
    void on_osm_end();
    bool ids_first_and_only() const { return ids_first_and_only_; }

private:
    // False when the way was postponed: no mark was changed then.
    bool way(support::ObjectAttributes attributes, std::span<const support::WayChild> children,
             clipping::Lookup lookup);
    // The way's marks and its nodes', from the ids of its nodes; its own id
    // is converted (way_id()) once the way is decided. False when postponed.
    template <class WayId>
    bool mark_way(std::span<const support::ElementId> way_nodes, clipping::Lookup lookup, WayId way_id);
    // Decided for each extract, or postponed for some: queued then, with
    // the extracts that decided it.
    void relation(support::ObjectAttributes attributes, std::span<const support::RelationChild> children);

    ManyMarks& marks_;
    const polygon::AreaIndex& areas_;
    const std::uint32_t extracts_;
    const unsigned threads_;
    bool ids_first_and_only_ = true;
    streams::PostponedWays ways_;
    streams::PostponedRelations relations_;
    // For each queued relation, where its extracts that decided it begin in
    // deciding_extracts_; and the end.
    std::vector<std::size_t> first_deciding_{0};
    std::vector<std::uint32_t> deciding_extracts_;
    clipping::ExtractCandidates candidates_;
    std::vector<clipping::ExtractMark> kept_;
    std::vector<support::ElementId> way_nodes_;
    std::vector<int> node_shared_;
    std::vector<std::optional<clipping::MemberMark>> members_;
};

class Many_second_pass : public clipping::ManyFrameCopy {
public:
    // The marks are published: several second passes may read them at once.
    Many_second_pass(const ManyMarks& marks, std::span<streams::Output* const> outputs)
        : ManyFrameCopy(outputs), marks_(marks) {}

    void on_node(support::ObjectAttributes attributes, std::span<const support::EmptyElement> tags);
    void on_way(support::ObjectAttributes attributes, std::span<const support::WayChild> children);
    void on_relation(support::ObjectAttributes attributes, std::span<const support::RelationChild> children);
    void on_osm_end() { write_osm_end(); }

    // As clipping::Second_pass: the objects no extract wants are
    // stepped over unread.
    void skip_unwanted() { skipping_ = true; }
    bool skips(support::ObjectKind kind, std::string_view id) {
        return skipping_ && !find_wanting(kind, support::parse_id(id, clipping::id_name(kind)));
    }

private:
    // The extracts that want the object into wanting_; whether there is one.
    bool find_wanting(support::ObjectKind kind, support::ElementId id);

    using Cursors = clipping::ExtractCursors<support::CompactIdTable<4>>;
    Cursors marks_;
    bool skipping_ = false;
    std::vector<std::uint32_t> wanting_;
    std::vector<support::RelationChild> kept_children_;
};

static_assert(support::SkippingHandler<Many_second_pass>);
static_assert(ManyWayLocateHook<Many_first_pass> && !ManyWayJudgeHook<Many_first_pass>);

// Workers run a second pass of their own on a chunk, gathering every
// extract's output in one buffer, piece by piece, which the ordering thread
// hands to the outputs in order: a chunk ahead holds only its own output,
// however many extracts there are.
class Many_second_chunks {
public:
    struct Gathered {
        streams::Output texts;
        std::vector<std::uint32_t> piece_extracts;  // the extract of each piece of texts
    };
    using Result = Gathered;
    // `name` names the input.
    Many_second_chunks(const ManyMarks& marks, std::span<streams::Output* const> outputs, bool skipping,
                       std::string_view name)
        : marks_(marks), outputs_(outputs), skipping_(skipping), name_(name) {}

    class ChunkReader {
    public:
        explicit ChunkReader(Many_second_chunks& chunks)
            : pass_(chunks.marks_, chunks.outputs_), tokenizer_(chunks.name_), parser_(pass_, tokenizer_) {
            if (chunks.skipping_) pass_.skip_unwanted();
            pass_.gather_into(gathered_, piece_extracts_);
        }
        // The pass writes into the result's own buffer, taken for the read,
        // so that a reader holds none between reads.
        const char* read(const ChunkBytes& bytes, const char* start, const char* limit, Gathered& result) {
            gathered_.swap_gathered(result.texts);
            gathered_.clear_gathered();
            piece_extracts_.swap(result.piece_extracts);
            piece_extracts_.clear();
            tokenizer_.read_range(bytes.begin, bytes.end, bytes.place);
            tokenizer_.move_to(start);
            const support::UnreportedFailures unreported;
            const char* const stop = parser_.read_constructs_before(limit);
            result.texts.swap_gathered(gathered_);
            result.piece_extracts.swap(piece_extracts_);
            return stop;
        }

    private:
        streams::Output gathered_;
        std::vector<std::uint32_t> piece_extracts_;
        Many_second_pass pass_;
        reader::Tokenizer tokenizer_;
        reader::Parser<Many_second_pass, reader::Grammar::Fast> parser_;
    };

    void apply(const Gathered& gathered, const ChunkBytes&) {
        const char* const texts = gathered.texts.gathered_bytes();
        std::size_t begin = 0;
        const std::span<const std::size_t> ends = gathered.texts.gathered_piece_ends();
        for (std::size_t piece = 0; piece < ends.size(); ++piece) {
            outputs_[gathered.piece_extracts[piece]]->output(std::string_view(texts + begin, ends[piece] - begin));
            begin = ends[piece];
        }
    }

private:
    const ManyMarks& marks_;
    std::span<streams::Output* const> outputs_;
    const bool skipping_;
    const std::string_view name_;
};

}  // namespace clipping
