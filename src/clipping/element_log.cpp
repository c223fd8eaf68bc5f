/*
 * Packs the elements of a chunk into a flat list of entries, in document order, for replay to walk
 * later. Entries refer to flags, node ids and members by index range, so the shared arrays may
 * grow meanwhile. Node ids and members are appended first, then claimed by the add_way or
 * add_relation that follows.
 */
#include "clipping/element_log.hpp"

namespace clipping {

void ElementLog::clear() {
    entries_.clear();
    node_flags_.clear();
    node_ids_first_and_only_ = true;
    way_nodes_.clear();
    // Zeroed along with the array, or the subtraction in add_way would wrap.
    way_nodes_taken_ = 0;
    has_unjudged_ways_ = false;
    relation_members_.clear();
    relation_members_taken_ = 0;
    texts_.clear_gathered();
}

void ElementLog::add_node(const NodePlace& place, bool written) {
    const std::uint8_t flags = (place.inside ? LocatedNodes::INSIDE : 0) | (written ? LocatedNodes::WRITTEN : 0);
    if (!entries_.empty()) {
        Entry& last = entries_.back();
        // last.id is the run's first id: after 10 and 11, count is 2, so 12 extends the run (12 -
        // 10 == 2); a repeated 11 or a gap starts a new entry.
        if (last.kind == Entry::Kind::Nodes && last.count < UINT32_MAX && place.id > last.id &&
            static_cast<std::uint64_t>(place.id) - static_cast<std::uint64_t>(last.id) == last.count) {
            ++last.count;
            last.any_written |= written;
            node_flags_.push_back(flags);
            return;
        }
    }
    const auto first = static_cast<std::uint32_t>(node_flags_.size());
    entries_.push_back(Entry{place.id, nullptr, first, 1, 0, Entry::Kind::Nodes, false, {}, written});
    node_flags_.push_back(flags);
}

void ElementLog::add_way(support::ElementId id, bool id_first_and_only, const char* start, WayJudgement judged) {
    const auto first = static_cast<std::uint32_t>(way_nodes_taken_);
    const auto count = static_cast<std::uint32_t>(way_nodes_.size() - way_nodes_taken_);
    way_nodes_taken_ = way_nodes_.size();
    has_unjudged_ways_ |= judged.verdict == WayJudgement::Verdict::unjudged;
    entries_.push_back(
        Entry{id, start, first, count, judged.epoch, Entry::Kind::Way, id_first_and_only, judged.verdict, false});
}

void ElementLog::add_relation(support::ElementId id, bool id_first_and_only, const char* start) {
    const auto first = static_cast<std::uint32_t>(relation_members_taken_);
    // Zero when no member was added since the previous relation.
    const auto count = static_cast<std::uint32_t>(relation_members_.size() - relation_members_taken_);
    relation_members_taken_ = relation_members_.size();
    entries_.push_back(Entry{id, start, first, count, 0, Entry::Kind::Relation, id_first_and_only, {}, false});
}

}  // namespace clipping
