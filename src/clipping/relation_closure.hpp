#pragma once
// Which of the relations postponed to the end of the document are kept.
//
// A relation is kept when one of its members is: a node or way kept, a
// relation decided where it stood and kept, or a postponed relation that is
// kept itself. Postponed relations may name each other in any order, in
// chains of any depth and in cycles, so the rule is decided over all of them
// at once: every relation kept by a member of another kind starts the search,
// and each kept relation makes kept every postponed relation that names it.
// A cycle with nothing kept below it stays out. A member relation that has no
// mark and is not postponed either is missing from the input: not kept.
//
// Memory: an id and a flag for each postponed relation, and the ids of the
// member relations without a mark of those not kept by another member. Time:
// a sort of the ids and one visit of each member, whatever the order.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/commons.hpp"
#include "support/osm_records.hpp"

namespace clipping {

class RelationClosure {
public:
    // The relations come in document order, each from begin_relation, with
    // its members without a mark, to end_relation.
    void begin_relation(support::ElementId id) {
        if (ids_.size() == MOST_RELATIONS) [[unlikely]] fail_too_many();
        ids_.push_back(id);
        kept_.push_back(false);
        first_unmarked_.push_back(unmarked_.size());
    }
    void add_unmarked_member(support::ObjectKind kind, support::ElementId id) {
        if (kind == support::ObjectKind::Relation) unmarked_.push_back(id);
    }
    // Kept by a member of its own, the relation needs none of the others.
    void end_relation(bool kept_by_member) {
        if (!kept_by_member) return;
        kept_.back() = true;
        unmarked_.resize(first_unmarked_.back());
    }

    // The relations of `later`, which follow these in document order.
    void append(const RelationClosure& later);

    // After the last relation: decides which are kept.
    void close();

    std::size_t size() const { return ids_.size(); }
    support::ElementId id(std::size_t relation) const { return ids_[relation]; }
    // After close(): the relation, the index-th in document order, is kept.
    // A relation naming an id postponed more than once is kept when any of
    // that id's relations is.
    bool kept(std::size_t relation) const { return kept_[relation] != 0; }

private:
    // Relations are counted in 32 bits, which halves the search's memory:
    // the planet holds some 10^7 relations.
    using Index = std::uint32_t;
    static constexpr std::size_t MOST_RELATIONS = UINT32_MAX;
    [[noreturn]] static void fail_too_many();

    std::vector<support::ElementId> ids_;
    std::vector<std::uint8_t> kept_;
    std::vector<std::size_t> first_unmarked_;  // each relation's first in unmarked_
    std::vector<support::ElementId> unmarked_;
};

}  // namespace clipping
