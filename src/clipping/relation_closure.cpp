/*
 * Decides which postponed relations are kept, by a search that starts at the relations already
 * kept and goes up to those naming them. Relations are handled by their position in document
 * order, and ids serve only to find who names whom. append has to come before close, which frees
 * the member lists once it has turned them into a table of namers. Afterwards only the ids and the
 * flags remain.
 */
#include "clipping/relation_closure.hpp"

#include "support/fatal_error.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace clipping {

void RelationClosure::append(const RelationClosure& later) {
    if (later.ids_.size() > MOST_RELATIONS - ids_.size()) [[unlikely]] fail_too_many();
    // The starts in later count from its own first member, so they move up by the members already
    // held here: 3 becomes 8 when 5 are held.
    const std::size_t offset = unmarked_.size();
    ids_.insert(ids_.end(), later.ids_.begin(), later.ids_.end());
    kept_.insert(kept_.end(), later.kept_.begin(), later.kept_.end());
    for (const std::size_t first : later.first_unmarked_) first_unmarked_.push_back(first + offset);
    unmarked_.insert(unmarked_.end(), later.unmarked_.begin(), later.unmarked_.end());
}

void RelationClosure::close() {
    const auto count = static_cast<Index>(ids_.size());
    // An end for the last relation, as each range is read up to the start of the next.
    first_unmarked_.push_back(unmarked_.size());

    std::vector<Index> by_id(count);
    std::iota(by_id.begin(), by_id.end(), Index{0});
    std::sort(by_id.begin(), by_id.end(), [this](Index a, Index b) { return ids_[a] < ids_[b]; });

    // (named, namer): a relation not kept yet names a postponed one.
    std::vector<std::pair<Index, Index>> names;
    for (Index namer = 0; namer < count; ++namer) {
        if (kept_[namer]) continue;
        for (std::size_t m = first_unmarked_[namer]; m < first_unmarked_[namer + 1]; ++m) {
            const support::ElementId member = unmarked_[m];
            // An id postponed twice gives a pair for each of its relations; one not postponed
            // gives none.
            auto named = std::lower_bound(by_id.begin(), by_id.end(), member,
                                          [this](Index relation, support::ElementId id) { return ids_[relation] < id; });
            for (; named != by_id.end() && ids_[*named] == member; ++named) names.emplace_back(*named, namer);
        }
    }
    std::vector<support::ElementId>().swap(unmarked_);
    std::vector<std::size_t>().swap(first_unmarked_);
    std::vector<Index>().swap(by_id);

    // The namers of each relation, together.
    std::vector<std::size_t> first_namer(std::size_t{count} + 1, 0);
    // Counted one place up, so that the sums become starts: pairs (0,1), (0,2), (2,0) among 3
    // relations give 0, 2, 2, 3.
    for (const auto& [named, namer] : names) ++first_namer[named + 1];
    std::partial_sum(first_namer.begin(), first_namer.end(), first_namer.begin());
    std::vector<Index> namers(names.size());
    {
        std::vector<std::size_t> next = first_namer;
        for (const auto& [named, namer] : names) namers[next[named]++] = namer;
    }
    std::vector<std::pair<Index, Index>>().swap(names);

    std::vector<Index> reached;
    for (Index relation = 0; relation < count; ++relation)
        if (kept_[relation]) reached.push_back(relation);
    while (!reached.empty()) {
        const Index named = reached.back();
        reached.pop_back();
        for (std::size_t n = first_namer[named]; n < first_namer[named + 1]; ++n) {
            const Index namer = namers[n];
            if (kept_[namer]) continue;
            // Set before the push, so that a relation is pushed once at most and a cycle ends.
            kept_[namer] = true;
            reached.push_back(namer);
        }
    }
}

void RelationClosure::fail_too_many() { support::fail("too many relations postponed"); }

}  // namespace clipping
