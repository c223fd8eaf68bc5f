#pragma once
// The marks of many extracts made in one reading: for each kind of object
// one table of the ids seen, shared by all extracts, and for each extract a
// table of its own that holds only the ids it marks other than 0. So memory
// grows with the ids seen and the objects kept, not with extracts x ids.
//
// The shared mark of an id tells whose own table to look in:
// - NOBODY: every extract marks it 0;
// - 1 .. MOST_SINGLE: the extract one below alone may mark it other than 0;
//   its table may lack the id when it marks it OWNED_MARK (OwnedMarks);
// - SEVERAL: any extract may; one whose table lacks it marks it 0;
// - UNDECIDED: marked for some extracts only (a relation some postponed);
//   one whose table lacks it has no mark for it.
// Outside its owners, an extract's table holds no mark other than 0.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "clipping/marks.hpp"
#include "support/mem.hpp"
#include "support/osm_records.hpp"

namespace clipping {

// An extract, by its place in the run's list, and its mark for an object.
struct ExtractMark {
    std::uint32_t extract;
    int mark;
};

// Whether an id marked first by one extract alone, with OWNED_MARK, is
// left out of that extract's table: not where its marks change later
// (complete mode's NEEDED nodes), which would then add ids out of order.
enum class OwnedMarks { in_shared_table, in_own_table };

template <class OwnTable>
class ExtractKindMarks {
public:
    static constexpr int NOBODY = 0;
    static constexpr int SEVERAL = 253;
    static constexpr int UNDECIDED = 254;
    static constexpr int MOST_SINGLE = SEVERAL - 1;
    // What every pass marks an object an extract keeps: most objects one
    // extract alone keeps are then found in the shared table alone.
    static constexpr int OWNED_MARK = 1;

    explicit ExtractKindMarks(std::size_t extracts, OwnedMarks owned = OwnedMarks::in_shared_table)
        : own_(extracts), owned_in_shared_(owned == OwnedMarks::in_shared_table) {}

    std::size_t extracts() const { return own_.size(); }
    void prefetch_entry(support::ElementId id) const { seen_.prefetch_entry(id); }
    void prefetch_runs(support::ElementId id) const { seen_.prefetch_runs(id); }
    // The shared mark, or support::NO_MARK for an id never marked.
    int shared_mark(support::ElementId id) { return seen_.find_mark(id); }

    // The extract's mark for id, or support::NO_MARK.
    int find_mark(std::uint32_t extract, support::ElementId id) { return mark_under(shared_mark(id), extract, id); }
    // The same, the shared mark already found.
    int mark_under(int shared, std::uint32_t extract, support::ElementId id) {
        return mark_in(shared, extract, [&] { return own_[extract].find_mark(id); });
    }

    // One other thread's lookups while no mark changes (MarkFreeze).
    class Cursor {
    public:
        explicit Cursor(const ExtractKindMarks& marks) : marks_(marks), seen_(marks.seen_) {}
        // Ids were added since the last lookup: the runs may have moved.
        void forget() {
            seen_.forget();
            for (std::optional<typename OwnTable::MarkCursor>& own : own_)
                if (own) own->forget();
        }
        std::size_t extracts() const { return marks_.extracts(); }
        int find_mark(std::uint32_t extract, support::ElementId id) {
            return mark_under(shared_mark(id), extract, id);
        }
        int shared_mark(support::ElementId id) { return seen_.find_mark(id); }
        int mark_under(int shared, std::uint32_t extract, support::ElementId id) {
            return mark_in(shared, extract, [&] { return own(extract).find_mark(id); });
        }

    private:
        typename OwnTable::MarkCursor& own(std::uint32_t extract) {
            if (own_.size() <= extract) own_.resize(marks_.own_.size());
            if (!own_[extract]) own_[extract].emplace(marks_.own_[extract]);
            return *own_[extract];
        }
        const ExtractKindMarks& marks_;
        support::CompactIdTable<8>::MarkCursor seen_;
        std::vector<std::optional<typename OwnTable::MarkCursor>> own_;  // made at the first lookup
    };
    // Whether the shared mark lets the extract mark the id other than 0.
    static bool may_mark(int shared, std::uint32_t extract) {
        return shared > MOST_SINGLE || shared - 1 == static_cast<int>(extract);
    }

    // Marks id for every extract: those of `kept` (in the order of the
    // list, marks other than 0) as they say, every other one 0.
    void set_marks(support::ElementId id, std::span<const ExtractMark> kept) {
        const int shared = shared_of(kept);
        // Ids come in order in most files: one past the largest was never
        // marked, and needs no lookup (real ids, 8 borders: 0.94 of the time).
        if (id <= largest_id_) [[unlikely]] {
            if (const int before = seen_.find_mark(id); before > NOBODY) clear_others(id, before, kept);
            for (const ExtractMark& mark : kept) own_[mark.extract].set_mark(id, mark.mark);
        } else {
            largest_id_ = id;
            // An id marked first by one extract alone, with OWNED_MARK, is
            // found through the shared mark (100 boxes: 0.87 of the time
            // simple, 177 MiB at peak against 289).
            if (shared > MOST_SINGLE || (shared > NOBODY && (kept[0].mark != OWNED_MARK || !owned_in_shared_)))
                for (const ExtractMark& mark : kept) own_[mark.extract].set_mark(id, mark.mark);
        }
        seen_.set_mark(id, shared);
    }

    // Marks id for one extract, the others' marks left as they are.
    void set_mark(std::uint32_t extract, support::ElementId id, int mark) {
        largest_id_ = std::max(largest_id_, id);
        const int shared = seen_.find_mark(id);
        if (shared == support::NO_MARK) {
            seen_.set_mark(id, UNDECIDED);
        } else if (shared == NOBODY || (shared <= MOST_SINGLE && shared - 1 != static_cast<int>(extract))) {
            if (mark == 0) return;
            seen_.set_mark(id, shared == NOBODY && extract < MOST_SINGLE ? static_cast<int>(extract) + 1 : SEVERAL);
            // The single owner's mark, from now on looked up in its table.
            if (shared != NOBODY) {
                OwnTable& owner = own_[static_cast<std::uint32_t>(shared - 1)];
                if (owner.find_mark(id) == support::NO_MARK) owner.set_mark(id, OWNED_MARK);
            }
        }
        own_[extract].set_mark(id, mark);
    }

    void publish() {
        seen_.publish();
        for (OwnTable& own : own_) own.publish();
    }
    // Other threads will read the marks while they hold still.
    void prepare_for_threads() {
        seen_.prepare_for_threads();
        for (OwnTable& own : own_) own.prepare_for_threads();
    }

    std::size_t bytes_used() const {
        std::size_t bytes = seen_.bytes_used();
        for (const OwnTable& own : own_) bytes += own.bytes_used();
        return bytes;
    }

private:
    // own() gives the extract's own mark, or support::NO_MARK.
    template <class Own>
    static int mark_in(int shared, std::uint32_t extract, Own&& own) {
        if (shared <= NOBODY) return shared;
        if (shared <= MOST_SINGLE) {
            if (shared - 1 != static_cast<int>(extract)) return 0;
            const int mark = own();
            return mark == support::NO_MARK ? OWNED_MARK : mark;
        }
        const int mark = own();
        return mark == support::NO_MARK && shared == SEVERAL ? 0 : mark;
    }
    static int shared_of(std::span<const ExtractMark> kept) {
        if (kept.empty()) return NOBODY;
        if (kept.size() == 1 && kept[0].extract < MOST_SINGLE) return static_cast<int>(kept[0].extract) + 1;
        return SEVERAL;
    }
    // An id marked again (an id the input holds twice): the extracts that
    // marked it other than 0 and are not in `kept` now mark it 0.
    void clear_others(support::ElementId id, int before, std::span<const ExtractMark> kept) {
        const auto in_kept = [&kept](std::uint32_t extract) {
            for (const ExtractMark& mark : kept)
                if (mark.extract == extract) return true;
            return false;
        };
        for (std::uint32_t extract = 0; extract < own_.size(); ++extract)
            if (may_mark(before, extract) && !in_kept(extract) && own_[extract].find_mark(id) > 0)
                own_[extract].set_mark(id, 0);
    }

    support::CompactIdTable<8> seen_;
    std::vector<OwnTable> own_;
    const bool owned_in_shared_;
    // Of every id marked: one past it was never marked.
    support::ElementId largest_id_ = std::numeric_limits<support::ElementId>::min();
};

// The three kinds; NodeTable is as wide as the mode's node marks.
template <class NodeTable>
struct ExtractMarks {
    using Kind = ExtractKindMarks<NodeTable>;
    explicit ExtractMarks(std::size_t extracts, OwnedMarks owned_nodes = OwnedMarks::in_shared_table)
        : node_marks(extracts, owned_nodes), way_marks(extracts), relation_marks(extracts) {}

    template <class Visit>
    decltype(auto) of_kind(support::ObjectKind kind, Visit&& visit) {
        return visit_kind_table(*this, kind, visit);
    }
    void publish() {
        node_marks.publish();
        way_marks.publish();
        relation_marks.publish();
    }

    ExtractKindMarks<NodeTable> node_marks;
    ExtractKindMarks<ObjectMarks> way_marks;
    ExtractKindMarks<ObjectMarks> relation_marks;
};

// The extracts that may mark other than 0 some of the objects an element
// names, from their shared marks, each once, in the order of the list.
class ExtractCandidates {
public:
    void clear() {
        listed_.clear();
        every_ = false;
    }
    void add(int shared) {
        if (shared <= ExtractKindMarks<ObjectMarks>::NOBODY) return;
        if (shared > ExtractKindMarks<ObjectMarks>::MOST_SINGLE) every_ = true;
        else if (listed_.empty() || listed_.back() != static_cast<std::uint32_t>(shared - 1))
            listed_.push_back(static_cast<std::uint32_t>(shared - 1));
    }
    // Of a run of that many extracts.
    std::span<const std::uint32_t> finish(std::uint32_t extracts) {
        if (every_) {
            listed_.resize(extracts);
            for (std::uint32_t extract = 0; extract < extracts; ++extract) listed_[extract] = extract;
        } else if (listed_.size() > 1) {
            std::sort(listed_.begin(), listed_.end());
            listed_.erase(std::unique(listed_.begin(), listed_.end()), listed_.end());
        }
        return listed_;
    }

private:
    std::vector<std::uint32_t> listed_;
    bool every_ = false;
};

// One thread's lookups in published ExtractMarks, while other threads look
// them up too.
template <class NodeTable>
struct ExtractCursors {
    explicit ExtractCursors(const ExtractMarks<NodeTable>& marks)
        : node_marks(marks.node_marks), way_marks(marks.way_marks), relation_marks(marks.relation_marks) {}

    template <class Visit>
    decltype(auto) of_kind(support::ObjectKind kind, Visit&& visit) {
        return visit_kind_table(*this, kind, visit);
    }

    typename ExtractKindMarks<NodeTable>::Cursor node_marks;
    typename ExtractKindMarks<ObjectMarks>::Cursor way_marks;
    typename ExtractKindMarks<ObjectMarks>::Cursor relation_marks;
};

// One extract's marks, as a single run's tables give them: what the
// decisions (member_decision.hpp) look marks up in. Marks is ExtractMarks
// or ExtractCursors.
template <class Marks>
struct ExtractView {
    int find_mark(support::ObjectKind kind, support::ElementId id) {
        return marks.of_kind(kind, [this, id](auto& kind_marks) { return kind_marks.find_mark(extract, id); });
    }
    Marks& marks;
    std::uint32_t extract;
};

// The shared marks alone: whether an id was seen, and whose tables to look in.
template <class Marks>
struct SharedView {
    int find_mark(support::ObjectKind kind, support::ElementId id) {
        return marks.of_kind(kind, [id](auto& kind_marks) { return kind_marks.shared_mark(id); });
    }
    Marks& marks;
};

}  // namespace clipping
