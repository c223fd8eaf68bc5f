#pragma once
// What a worker works out ahead about the elements of a chunk, for the pass
// to take later, in order: a node's place (and, when the pass writes it,
// its text), a way's id and node ids (and, when the pass lets the worker
// judge it, the judgement, with the way's text when it is written), a
// relation's id and members. The pass reads every other element again
// itself, and so any element whose values did not convert: it meets the
// failure where one thread would.

#include <concepts>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "clipping/element_reading.hpp"
#include "polygon/poly.hpp"
#include "streams/geo_base.hpp"
#include "streams/osm_writer.hpp"
#include "support/commons.hpp"
#include "support/fatal_error.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// What a worker made of a way from marks it read while they were frozen
// in `epoch` (MarkFreeze): left out, kept, written (its text written with
// the log's texts), or to be read again by the pass.
struct WayJudgement {
    enum class Verdict : std::uint8_t { unjudged, left_out, kept, written, read_again };
    Verdict verdict = Verdict::unjudged;
    std::uint32_t epoch = 0;  // unjudged: 0, no freeze's epoch
};

// A way whose id and node ids converted.
struct LocatedWay {
    support::ElementId id;
    std::span<const support::ElementId> nodes;
    bool id_first_and_only;
    WayJudgement judged;
    std::string_view text;  // judged written: the way's text
};

// Nodes with consecutive ids from `first` that converted: whether each is
// inside, and whether its text was written with the log's texts (none was
// unless any_written).
struct LocatedNodes {
    support::ElementId first;
    std::span<const std::uint8_t> flags;
    bool any_written;
    static constexpr std::uint8_t INSIDE = 1;
    static constexpr std::uint8_t WRITTEN = 2;
    std::uint32_t count() const { return static_cast<std::uint32_t>(flags.size()); }
    bool inside(std::uint32_t i) const { return (flags[i] & INSIDE) != 0; }
    bool written(std::uint32_t i) const { return (flags[i] & WRITTEN) != 0; }
};

// A relation whose id and members converted; its '<' at `start`.
struct LocatedRelation {
    support::ElementId id;
    std::span<const LocatedMember> members;
    bool id_first_and_only;
    const char* start;
};

// The judge of a pass that leaves its ways to itself.
struct UnjudgedWays {
    template <class Pass>
    explicit UnjudgedWays(const Pass&) {}
    struct Judging {};
    Judging judging() { return {}; }
    WayJudgement judge(support::ObjectAttributes, std::span<const support::WayChild>,
                       std::span<const support::ElementId>, streams::Output&) {
        return {};
    }
};

class ElementLog {
public:
    void clear();
    // `written`: the node's text was just written to texts(), as one piece.
    void add_node(const NodePlace& place, bool written);
    // The node ids of the way being read, one by one, then the way, whose
    // '<' is at `start`; or, when it cannot be located, drop_way_nodes.
    void add_way_node(support::ElementId node) { way_nodes_.push_back(node); }
    void add_way(support::ElementId id, bool id_first_and_only, const char* start, WayJudgement judged);
    void drop_way_nodes() { way_nodes_.resize(way_nodes_taken_); }
    // The node ids of the way being read.
    std::span<const support::ElementId> last_way_nodes() const {
        return std::span(way_nodes_).subspan(way_nodes_taken_);
    }
    // The members of the relation being read, one by one, then the relation;
    // or, when it cannot be located, drop_relation_members.
    void add_relation_member(const LocatedMember& member) { relation_members_.push_back(member); }
    void add_relation(support::ElementId id, bool id_first_and_only, const char* start);
    void drop_relation_members() { relation_members_.resize(relation_members_taken_); }
    // An element the pass reads again from its '<' at `start`.
    void add_element_to_read(const char* start) {
        entries_.push_back(Entry{0, start, 0, 0, 0, Entry::Kind::ReadAgain, false, {}, false});
    }
    // Whether a node read had its id first and no other (id_first_and_only).
    void add_node_id_order(bool id_first_and_only) { node_ids_first_and_only_ &= id_first_and_only; }
    // Where the text of the nodes and judged ways that the pass writes goes,
    // one piece each.
    streams::Output& texts() { return texts_; }

    // Hands every element to the pass in order: Pass::on_located_nodes (with
    // a function that gives the text of each written node in turn),
    // on_located_way and on_located_relation, or read_again(start) for the
    // pass to read it itself. on_located_way and on_located_relation may
    // decline an element (false), which is then read again.
    // A pass with on_node_id_order learns whether all the nodes had their
    // id first and no other.
    template <class Pass, class ReadAgain>
    void replay(Pass& pass, ReadAgain&& read_again) const;

    // Whether a way was added unjudged: read before the marks froze.
    bool has_unjudged_ways() const { return has_unjudged_ways_; }
    // Judges the unjudged ways from their nodes' ids, with
    // judge.judge_again(nodes), which judges none written; false, and
    // nothing changed, when it judges none (the marks are not frozen).
    template <class Judge>
    bool judge_ways_again(Judge& judge);

private:
    // 32 bytes: the ordering thread reads one for every way and relation, and
    // for every run of nodes with consecutive ids, with a byte for each node
    // (border, real ids, every core: an entry for every node against one per
    // run, simple 0.138 -> 0.130 s, complete 0.225 -> 0.217 s).
    struct Entry {
        enum class Kind : std::uint8_t { Nodes, Way, Relation, ReadAgain };
        support::ElementId id;          // Nodes: of the first; Way, Relation
        const char* start;              // Way, Relation and ReadAgain: the element's '<'
        std::uint32_t first;            // Nodes: in node_flags_; Way: in way_nodes_; Relation: its first member
        std::uint32_t count;            // of nodes or members
        std::uint32_t epoch;            // Way: of its verdict
        Kind kind;
        bool id_first_and_only;         // Way, Relation
        WayJudgement::Verdict verdict;  // Way
        bool any_written;               // Nodes: the text of one of them at least
    };
    static_assert(sizeof(Entry) == 32);

    std::vector<Entry> entries_;
    std::vector<std::uint8_t> node_flags_;  // LocatedNodes::flags
    bool node_ids_first_and_only_ = true;
    std::vector<support::ElementId> way_nodes_;
    std::size_t way_nodes_taken_ = 0;  // by the ways added so far
    bool has_unjudged_ways_ = false;
    std::vector<LocatedMember> relation_members_;
    std::size_t relation_members_taken_ = 0;  // by the relations added so far
    streams::Output texts_;
};

// A pass whose WayJudge, made from the pass, judges ways in the workers
// from the marks it reads while they are frozen: judge(attributes, children,
// nodes, texts) as a way is read.
template <class Pass>
concept WayJudgeHook = requires { typename Pass::WayJudge; } &&
    std::constructible_from<typename Pass::WayJudge, Pass&> &&
    requires(typename Pass::WayJudge& judge, support::ObjectAttributes attributes,
             std::span<const support::WayChild> children, std::span<const support::ElementId> nodes,
             streams::Output& texts) {
        judge.judging();
        { judge.judge(attributes, children, nodes, texts) } -> std::same_as<WayJudgement>;
    };

// A WayJudge that also judges a way from its nodes' ids alone, later, when
// the way was read before the marks froze.
template <class Judge>
concept JudgeAgainHook = requires(Judge& judge, std::span<const support::ElementId> nodes) {
    { judge.judge_again(nodes) } -> std::same_as<WayJudgement>;
};

// A pass told, with each log it takes, whether every node of the log had its
// id first and no other id: on_node_id_order(id_first_and_only).
template <class Pass>
concept NodeIdOrderHook = requires(Pass& pass, bool id_first_and_only) { pass.on_node_id_order(id_first_and_only); };

template <class Pass>
struct WayJudgeOf {
    using type = UnjudgedWays;
};
template <WayJudgeHook Pass>
struct WayJudgeOf<Pass> {
    using type = typename Pass::WayJudge;
};

// The handler a worker reads a chunk with for Pass, which says whether it
// writes a node (Pass::writes_node). A WayJudgeHook pass lets the worker
// judge ways while a chunk is read (judging()).
template <class Pass>
class ElementRecorder : public support::HandlerBase {
public:
    using WayJudge = typename WayJudgeOf<Pass>::type;
    ElementRecorder(const polygon::BandIndex& polygon, ElementLog& log, Pass& pass)
        : polygon_(polygon), log_(&log), judge_(pass) {}
    void log_to(ElementLog& log) { log_ = &log; }
    auto judging() { return judge_.judging(); }

    // Whether the judge can judge a way from its nodes' ids alone, later.
    static constexpr bool JUDGES_AGAIN = JudgeAgainHook<WayJudge>;
    // Whether the ways of a log left unjudged may be judged later.
    static bool may_judge_again(const ElementLog& log) { return JUDGES_AGAIN && log.has_unjudged_ways(); }
    // Judges them (ElementLog::judge_ways_again); false while the marks are
    // not frozen.
    bool judge_again(ElementLog& log) {
        if constexpr (JUDGES_AGAIN) {
            [[maybe_unused]] const auto held = judge_.judging();
            return log.judge_ways_again(judge_);
        } else {
            return false;
        }
    }

    void on_construct(const char* start) { start_ = start; }
    void on_node(support::ObjectAttributes attributes, std::span<const support::EmptyElement> tags) {
        log_->add_node_id_order(id_first_and_only(attributes, false));
        NodePlace place;
        try {
            place = locate_node(polygon_, attributes);
        } catch (const support::FatalError&) {
            log_->add_element_to_read(start_);
            return;
        }
        const bool written = Pass::writes_node(place);
        if (written) {
            const ObjectTexts texts = read_object_texts(attributes);
            streams::write_node(log_->texts(), texts.id, texts.lat, texts.lon, attributes, tags);
        }
        log_->add_node(place, written);
    }
    void on_way(support::ObjectAttributes attributes, std::span<const support::WayChild> children);
    void on_relation(support::ObjectAttributes attributes, std::span<const support::RelationChild> children);
    void on_other_element(const support::EmptyElement&) { log_->add_element_to_read(start_); }
    void on_text_element(const support::EmptyElement&, std::string_view) { log_->add_element_to_read(start_); }

private:
    const polygon::BandIndex& polygon_;
    ElementLog* log_;
    WayJudge judge_;
    const char* start_ = nullptr;
};

template <class Pass>
void ElementRecorder<Pass>::on_way(support::ObjectAttributes attributes,
                                   std::span<const support::WayChild> children) {
    support::ElementId id;
    try {
        for (const support::WayChild& child : children)
            if (child.kind == support::WayChild::Kind::Nd) log_->add_way_node(support::parse_id(child.ref, support::ND_REF));
        id = support::parse_id(read_object_texts(attributes).id, support::WAY_ID);
    } catch (const support::FatalError&) {
        log_->drop_way_nodes();
        log_->add_element_to_read(start_);
        return;
    }
    const WayJudgement judged = judge_.judge(attributes, children, log_->last_way_nodes(), log_->texts());
    log_->add_way(id, id_first_and_only(attributes, true), start_, judged);
}

// A relation whose values convert here cannot fail in the pass. Against the
// ordering thread reading every relation itself (real ids, border, 15
// processors): simple 0.210 -> 0.177 s, complete 0.297 -> 0.263 s.
template <class Pass>
void ElementRecorder<Pass>::on_relation(support::ObjectAttributes attributes,
                                        std::span<const support::RelationChild> children) {
    support::ElementId id;
    try {
        id = locate_relation(attributes, children,
                             [this](const LocatedMember& member) { log_->add_relation_member(member); });
    } catch (const support::FatalError&) {
        log_->drop_relation_members();
        log_->add_element_to_read(start_);
        return;
    }
    log_->add_relation(id, id_first_and_only(attributes, true), start_);
}

template <class Judge>
bool ElementLog::judge_ways_again(Judge& judge) {
    for (Entry& entry : entries_) {
        if (entry.kind != Entry::Kind::Way || entry.verdict != WayJudgement::Verdict::unjudged) continue;
        const WayJudgement judged = judge.judge_again(std::span(way_nodes_.data() + entry.first, entry.count));
        if (judged.verdict == WayJudgement::Verdict::unjudged) return false;
        entry.verdict = judged.verdict;
        entry.epoch = judged.epoch;
    }
    has_unjudged_ways_ = false;
    return true;
}

template <class Pass, class ReadAgain>
void ElementLog::replay(Pass& pass, ReadAgain&& read_again) const {
    if constexpr (NodeIdOrderHook<Pass>)
        pass.on_node_id_order(node_ids_first_and_only_);
    std::size_t pieces = 0;  // of texts_, taken so far
    const auto next_text = [this, &pieces] {
        const std::span<const std::size_t> ends = texts_.gathered_piece_ends();
        const std::size_t begin = pieces == 0 ? 0 : ends[pieces - 1];
        const std::size_t end = ends[pieces++];
        return std::string_view(texts_.gathered_bytes() + begin, end - begin);
    };
    for (const Entry& entry : entries_) {
        switch (entry.kind) {
            case Entry::Kind::Nodes:
                pass.on_located_nodes(
                    LocatedNodes{entry.id, std::span(node_flags_.data() + entry.first, entry.count), entry.any_written},
                    next_text);
                break;
            case Entry::Kind::Way: {
                const bool written = entry.verdict == WayJudgement::Verdict::written;
                const LocatedWay way{entry.id, std::span(way_nodes_.data() + entry.first, entry.count),
                                     entry.id_first_and_only, WayJudgement{entry.verdict, entry.epoch},
                                     written ? next_text() : std::string_view()};
                if (!pass.on_located_way(way)) read_again(entry.start);
                break;
            }
            case Entry::Kind::Relation: {
                const LocatedRelation relation{entry.id, std::span(relation_members_.data() + entry.first, entry.count),
                                               entry.id_first_and_only, entry.start};
                if (!pass.on_located_relation(relation)) read_again(entry.start);
                break;
            }
            case Entry::Kind::ReadAgain: read_again(entry.start); break;
        }
    }
}

}  // namespace clipping
