#pragma once
// What the passes that make many extracts in one reading share: the
// document's frame copied to every output, and the end-of-document retry of
// the postponed relations, one extract at a time, as a single extract's pass
// retries them (PendingElements).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "clipping/extract_marks.hpp"
#include "clipping/member_decision.hpp"
#include "clipping/pending_elements.hpp"
#include "clipping/relation_closure.hpp"
#include "streams/geo_base.hpp"
#include "streams/osm_writer.hpp"
#include "streams/replay_postponed.hpp"
#include "support/input_place.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// A pass whose workers judge ways (Many_simple_pass::WayJudge).
template <class Pass>
concept ManyWayJudgeHook = requires { typename Pass::WayJudge; };
// A pass whose workers convert the ids of ways, which it decides itself
// (Many_first_pass::on_located_way).
template <class Pass>
concept ManyWayLocateHook = Pass::LOCATES_WAYS;

// Each output gets the frame a single extract's pass would write
// (FrameCopy), and the elements directly inside osm that are not objects.
// A pass reading a chunk ahead gathers what every extract gets in one
// buffer (gather_into).
class ManyFrameCopy : public support::HandlerBase {
public:
    explicit ManyFrameCopy(std::span<streams::Output* const> outputs) : outputs_(outputs.begin(), outputs.end()) {}

    void on_xml_declaration(std::span<const support::Attribute> attributes) {
        for (std::uint32_t i = 0; i < outputs_.size(); ++i) streams::write_xml_declaration(output_of(i), attributes);
    }
    void on_osm_start(std::span<const support::Attribute> attributes) {
        for (std::uint32_t i = 0; i < outputs_.size(); ++i) streams::write_osm_start(output_of(i), attributes);
    }
    void on_other_element(const support::EmptyElement& element) {
        for (std::uint32_t i = 0; i < outputs_.size(); ++i) streams::write_empty_element(output_of(i), element);
    }
    void on_text_element(const support::EmptyElement& element, std::string_view text) {
        for (std::uint32_t i = 0; i < outputs_.size(); ++i) streams::write_text_element(output_of(i), element, text);
    }

    // Every extract's text goes to `gathered`, a piece at a time, the
    // extract of each piece to `piece_extracts`.
    void gather_into(streams::Output& gathered, std::vector<std::uint32_t>& piece_extracts) {
        gathered_ = &gathered;
        piece_extracts_ = &piece_extracts;
    }

protected:
    // Where the next piece of the extract's text goes.
    streams::Output& output_of(std::uint32_t extract) {
        if (gathered_ == nullptr) return *outputs_[extract];
        piece_extracts_->push_back(extract);
        return *gathered_;
    }
    void write_osm_end() {
        for (std::uint32_t i = 0; i < outputs_.size(); ++i) streams::write_osm_end(output_of(i));
    }
    std::vector<streams::Output*> outputs_;

private:
    streams::Output* gathered_ = nullptr;
    std::vector<std::uint32_t>* piece_extracts_ = nullptr;
};

// The member marks of one extract for the decision walk over `children`:
// each child's member as read with the shared marks (`members`, one for each
// child), its mark then taken from the extract's own table.
template <class Marks, class Child>
auto extract_member_marks(Marks& marks, std::span<const std::optional<MemberMark>> members,
                          std::span<const Child> children, std::uint32_t extract) {
    return [&marks, members, children, extract](const Child& child) -> std::optional<MemberMark> {
        std::optional<MemberMark> member = members[static_cast<std::size_t>(&child - children.data())];
        if (member && member->mark > 0)
            member->mark = marks.of_kind(member->kind, [&](auto& kind_marks) {
                return kind_marks.mark_under(member->mark, extract, member->id);
            });
        return member;
    };
}

// The postponed relations are read again for as many extracts at a time as
// keep the closures held at once within about CLOSURE_ENTRIES_AT_ONCE
// relations (some 17 bytes each), and for at least LEAST_EXTRACTS_PER_REPLAY:
// few readings of a long queue (100 boxes: one reading instead of seven, 0.84
// of the time simple).
inline constexpr std::size_t CLOSURE_ENTRIES_AT_ONCE = std::size_t{1} << 22;
inline constexpr std::uint32_t LEAST_EXTRACTS_PER_REPLAY = 16;
inline std::uint32_t extracts_per_replay(std::size_t postponed_relations, std::uint32_t extracts) {
    const std::size_t fitting = CLOSURE_ENTRIES_AT_ONCE / std::max<std::size_t>(postponed_relations, 1);
    const std::size_t at_once = std::max<std::size_t>(fitting, LEAST_EXTRACTS_PER_REPLAY);
    return static_cast<std::uint32_t>(std::min<std::size_t>(at_once, extracts));
}

// Runs share(n, first of the share, items in it) for the items (extracts,
// relations) from `first` on, `count` of them, cut in up to `threads` shares
// of consecutive items, the n-th on a thread of its own, the first on this one.
// A share's failure is raised once every share is done, the first share's
// first.
template <class Share>
void for_shares(std::size_t first, std::size_t count, unsigned threads, Share&& share) {
    const std::size_t shares = std::max<std::size_t>(1, std::min<std::size_t>(threads, count));
    const auto share_first = [&](std::size_t n) { return first + count * n / shares; };
    std::vector<std::exception_ptr> failures(shares);
    const auto run = [&](std::size_t n) {
        try {
            share(n, share_first(n), share_first(n + 1) - share_first(n));
        } catch (...) {
            failures[n] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t n = 1; n < shares; ++n) helpers.emplace_back(run, n);
        run(0);
    }
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

// For each extract from `first` on, one closure of `closures`: the postponed
// relations it retries (retried(index, extract), by their index in the
// queue) of those from `from` on, `count` of them, added with its marks as
// PendingElements adds them. The members of every relation are converted,
// also past the one that keeps it, which the writing of a kept relation
// converts anyway. A closure's relations are those its extract retried, in
// the queue's order. Marks are ExtractMarks or, on a thread of their own,
// ExtractCursors.
template <class Marks, class Keeps, class Retried>
void add_extract_relations(Marks& marks, std::uint32_t first, std::span<RelationClosure> closures,
                           const streams::PostponedRelations& relations, std::size_t from, std::size_t count,
                           Keeps&& keeps, Retried&& retried) {
    // Each relation's members are converted and their shared marks looked
    // up once, for all extracts; each extract's marks then follow from them.
    // An extract that no member may be marked other than 0 for, with no
    // member relation left without a mark, keeps nothing: it only takes the
    // relation's place in its closure (100 boxes: most extracts of most
    // relations, 0.94 of the time simple).
    std::vector<LocatedMember> members, extract_members;
    std::vector<int> shared;
    ExtractCandidates candidates;
    std::size_t index = 0;
    read_postponed(
        [&](support::ObjectAttributes attributes, std::span<const support::RelationChild> children) {
            members.clear();
            const support::ElementId id =
                locate_relation(attributes, children, [&members](LocatedMember member) { members.push_back(member); });
            shared.clear();
            candidates.clear();
            bool unmarked_relation = false;
            for (const LocatedMember& member : members) {
                const bool own = member.kind == support::ObjectKind::Relation && member.id == id;
                shared.push_back(own ? 0 : marks.of_kind(member.kind, [&](auto& kind_marks) {
                    return kind_marks.shared_mark(member.id);
                }));
                candidates.add(shared.back());
                unmarked_relation |= member.kind == support::ObjectKind::Relation && shared.back() == support::NO_MARK;
            }
            const std::span<const std::uint32_t> candidate_extracts =
                candidates.finish(static_cast<std::uint32_t>(marks.node_marks.extracts()));
            auto next_candidate = std::lower_bound(candidate_extracts.begin(), candidate_extracts.end(), first);
            for (std::uint32_t i = 0; i < closures.size(); ++i) {
                if (!retried(index, first + i)) continue;
                while (next_candidate != candidate_extracts.end() && *next_candidate < first + i) ++next_candidate;
                const bool candidate = next_candidate != candidate_extracts.end() && *next_candidate == first + i;
                if (!candidate && !unmarked_relation) {
                    closures[i].begin_relation(id);
                    closures[i].end_relation(false);
                    continue;
                }
                extract_members = members;
                for (std::size_t m = 0; m < members.size(); ++m)
                    extract_members[m].mark = static_cast<std::int8_t>(marks.of_kind(members[m].kind, [&](auto& kind_marks) {
                        return kind_marks.mark_under(shared[m], first + i, members[m].id);
                    }));
                ExtractView<Marks> view{marks, first + i};
                add_postponed_relation(closures[i], id, extract_members, view, keeps);
            }
        },
        relations, [&index, from, count](std::size_t relation) {
            index = relation;
            return relation - from < count;
        });
}

// The relations of each closure marked for its extract, the extracts from
// `first` on.
template <class NodeTable>
void mark_extract_relations(ExtractMarks<NodeTable>& marks, std::uint32_t first,
                            std::span<const RelationClosure> closures) {
    for (std::uint32_t i = 0; i < closures.size(); ++i) {
        const RelationClosure& closure = closures[i];
        // A relation id postponed more than once is kept when one of them is.
        for (std::size_t relation = 0; relation < closure.size(); ++relation)
            if (!closure.kept(relation)) marks.relation_marks.set_mark(first + i, closure.id(relation), 0);
        for (std::size_t relation = 0; relation < closure.size(); ++relation)
            if (closure.kept(relation)) marks.relation_marks.set_mark(first + i, closure.id(relation), 1);
    }
}

// The postponed relations each extract retries, decided and marked, as
// many extracts at a time as extracts_per_replay says, each time on up to
// `threads` threads: each thread adds a share of the queue's relations to
// closures of its own for every extract, then the closures of a share of
// the extracts are joined in order and closed (100 boxes, every core against
// one: 0.84 of the time simple, 0.94 complete; the queue shared out rather
// than decoded whole by every thread: 0.95 simple, 8 borders and 100 boxes).
// The marks of those extracts then set and published, done(first of them,
// their closures).
template <class NodeTable, class Keeps, class Retried, class Done>
void close_extract_relations(ExtractMarks<NodeTable>& marks, const streams::PostponedRelations& relations,
                             unsigned threads, Keeps&& keeps, Retried&& retried, Done&& done) {
    const auto extracts = static_cast<std::uint32_t>(marks.node_marks.extracts());
    const std::uint32_t per_replay = extracts_per_replay(relations.size(), extracts);
    const std::size_t relation_shares = std::max<std::size_t>(1, std::min<std::size_t>(threads, relations.size()));
    for (std::uint32_t first = 0; first < extracts; first += per_replay) {
        const std::uint32_t at_once = std::min(per_replay, extracts - first);
        // By share of the relations, by extract.
        std::vector<std::vector<RelationClosure>> shares(relation_shares);
        marks.publish();
        for_shares(0, relations.size(), threads, [&](std::size_t share, std::size_t from, std::size_t count) {
            const support::PlacesUnknown unknown;
            ExtractCursors<NodeTable> cursors(marks);
            std::vector<RelationClosure>& closures = shares[share];
            closures.resize(at_once);
            add_extract_relations(cursors, first, std::span(closures), relations, from, count, keeps, retried);
        });
        std::vector<RelationClosure>& closures = shares[0];
        for_shares(0, at_once, threads, [&](std::size_t, std::size_t extract, std::size_t count) {
            for (std::size_t i = extract; i < extract + count; ++i) {
                for (std::size_t share = 1; share < shares.size(); ++share) {
                    closures[i].append(shares[share][i]);
                    shares[share][i] = RelationClosure();
                }
                closures[i].close();
            }
        });
        mark_extract_relations(marks, first, std::span<const RelationClosure>(closures));
        marks.publish();
        done(first, std::span<const RelationClosure>(closures));
    }
}

}  // namespace clipping
