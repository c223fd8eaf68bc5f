#pragma once
// The ways and relations a pass cannot decide yet, because they name an id
// without a mark, and their retry at the end of the document: the ways once,
// in document order; then the relations all together (RelationClosure), the
// kept ones written in document order. An id still without a mark then names
// an object missing from the input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "clipping/chunk_pipeline.hpp"
#include "clipping/element_reading.hpp"
#include "clipping/member_decision.hpp"
#include "clipping/relation_closure.hpp"
#include "clipping/relation_retry.hpp"
#include "streams/replay_postponed.hpp"
#include "support/commons.hpp"
#include "support/input_place.hpp"
#include "support/mapped_file.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// A pass that writes relations as it decides them writes a postponed one
// kept at the end itself.
template <class Pass>
concept WritesPostponedRelations =
    requires(Pass& pass, support::ObjectAttributes attributes, std::span<const support::RelationChild> children) {
        pass.write_postponed_relation(attributes, children);
    };

// Hands a postponed relation to the closure, with its members without a
// mark. They are converted in order, up to the one that keeps the relation
// (keeps(kind, mark)), as a pass's decision converts them.
template <class Members, class Marks, class Keeps>
void add_postponed_relation(RelationClosure& closure, support::ElementId id, const Members& members, Marks& marks,
                            Keeps&& keeps) {
    closure.begin_relation(id);
    const auto mark_of = [&closure, &marks, id](const auto& member) {
        const std::optional<MemberMark> marked = relation_member_mark(member, id, marks);
        if (marked && marked->mark == support::NO_MARK) closure.add_unmarked_member(marked->kind, marked->id);
        return marked;
    };
    const Decision decision =
        decide_by_members(members, Lookup::missing_is_absent, Walk::to_first_kept, mark_of, keeps, KEEP_NOTHING);
    closure.end_relation(decision == Decision::kept);
}

// Pass decides an element with way() or relation(), which return false
// when they postpone it. At the end of the document it says which members
// keep a relation (Pass::keeps_member(kind, mark), the rule its own
// decisions follow), and writes the postponed
// ones kept if WritesPostponedRelations.
template <class Pass>
class PendingElements {
public:
    void way(Pass& pass, support::ObjectAttributes attributes, std::span<const support::WayChild> children) {
        if (!pass.way(attributes, children, Lookup::postpone)) ways_.push(attributes, children);
    }

    void relation(Pass& pass, support::ObjectAttributes attributes,
                  std::span<const support::RelationChild> children) {
        if (!pass.relation(attributes, children)) relations_.push(attributes, children);
    }

    // Relations read ahead from `input`, which stays mapped until the retry,
    // are postponed by their place in it and read again there, with the
    // threads of `parallelism`. A stream's (null) are not kept: they are
    // read again at once and postponed as records.
    void read_places_in(const support::MappedFile* input, const Parallelism& parallelism) {
        input_ = input;
        parallelism_ = parallelism;
    }
    // False when the relation is to be read again.
    bool postpone_relation_at(const char* start) {
        if (input_ == nullptr) return false;
        relations_.push_place(static_cast<std::uint64_t>(start - input_->data()));
        return true;
    }

    // The ways, then the relations: the first set every node and way
    // mark the relations look up.
    void retry(Pass& pass) {
        // One thread holds these elements as records copied out of the input.
        const support::PlacesUnknown unknown;
        replay_postponed(
            [&pass](support::ObjectAttributes attributes, std::span<const support::WayChild> children) {
                pass.way(attributes, children, Lookup::missing_is_absent);
            },
            ways_);
        const RelationClosure closure = close_relations(pass);
        if constexpr (WritesPostponedRelations<Pass>) write_kept_relations(pass, closure);
    }

private:
    // Which postponed relations are kept, with their marks set.
    RelationClosure close_relations(Pass& pass) {
        RelationClosure closure;
        // The relations are retried by threads that read the node and way
        // marks from here on.
        pass.marks_.publish();
        const auto add_relation = [&closure, &pass](support::ElementId id, const auto& members) {
            add_postponed_relation(closure, id, members, pass.marks_, Pass::keeps_member);
        };
        const auto add_located = [&add_relation](const LocatedRelation& relation) {
            add_relation(relation.id, relation.members);
            return true;
        };
        const auto add_records = [&add_relation](support::ObjectAttributes attributes,
                                                 std::span<const support::RelationChild> children) {
            add_relation(support::parse_id(read_object_texts(attributes).id, support::RELATION_ID), children);
        };
        RelationRetry finding(pass.marks_, add_located, add_records, input_, parallelism_);
        static_assert(streams::ReadsPlacesAgain<decltype(finding)>);
        finding.decide_all(relations_);
        closure.close();
        // A relation id postponed more than once is kept when one of them is.
        for (std::size_t relation = 0; relation < closure.size(); ++relation)
            if (!closure.kept(relation)) pass.marks_.relation_marks.set_mark(closure.id(relation), 0);
        for (std::size_t relation = 0; relation < closure.size(); ++relation)
            if (closure.kept(relation)) pass.marks_.relation_marks.set_mark(closure.id(relation), 1);
        return closure;
    }

    // In document order, after the ways decided at the end.
    void write_kept_relations(Pass& pass, const RelationClosure& closure) {
        KeptRelationWriter writer{pass, input_, std::nullopt, nullptr};
        replay_postponed(writer, relations_, [&closure](std::size_t relation) { return closure.kept(relation); });
    }

    struct KeptRelationWriter {
        struct Write {
            Pass& pass;
            void operator()(support::ObjectAttributes attributes,
                            std::span<const support::RelationChild> children) const {
                pass.write_postponed_relation(attributes, children);
            }
        };

        void operator()(support::ObjectAttributes attributes, std::span<const support::RelationChild> children) {
            Write{pass}(attributes, children);
        }
        void operator()(std::uint64_t place) {
            if (!read_again) read_again.emplace(*input, Write{pass});
            const char* const start = input->data() + place;
            (*read_again)(start);
            // The pages read again are given back as the writing passes
            // them, as the first reading gave them back.
            if (released == nullptr) released = start;
            if (static_cast<std::size_t>(start - released) >= RELEASE_BYTES) {
                input->release_range(released, start);
                released = start;
            }
        }

        static constexpr std::size_t RELEASE_BYTES = 1 << 20;
        Pass& pass;
        const support::MappedFile* input;
        std::optional<RelationRereading<Write>> read_again;
        const char* released = nullptr;
    };
    static_assert(streams::ReadsPlacesAgain<KeptRelationWriter>);

    const support::MappedFile* input_ = nullptr;
    Parallelism parallelism_;
    streams::PostponedWays ways_;
    streams::PostponedRelations relations_;
};

}  // namespace clipping
