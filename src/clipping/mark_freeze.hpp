#pragma once
// Marks that one thread sets and other threads read while what they read
// holds still. Once the ways begin, no node is marked any more, so workers
// reading ways ahead can look the node marks up themselves.
//
// The thread that owns the marks freezes them when it stops marking nodes
// and thaws them before it marks one again; every freeze starts an epoch. A
// reader holds a Reading while it looks marks up: held while frozen, it
// keeps nodes from being marked and tells the epoch. Bits that readers do
// not look at may still change meanwhile: complete mode adds NEEDED beside
// the INSIDE bits they read, each byte stored whole (support::CompactIdTable).
// What the reader worked out from the marks is the owner's own answer as
// long as the owner is still in that epoch when it comes to the element.

#include <atomic>
#include <cstdint>
#include <optional>

namespace clipping {

class MarkFreeze {
public:
    // The owner's side. Owner and readers must not be the same thread while
    // a Reading is held.
    // Whether the marks are frozen still in `epoch`; never for epoch 0,
    // which no freeze has.
    bool in_epoch(std::uint32_t epoch) const { return frozen_here_ && epoch == epoch_here_; }
    // The marks of `table` set so far are what readers see, once published.
    template <class Table>
    void freeze(Table& table) {
        if (frozen_here_ || freezes_ >= MOST_FREEZES) return;
        table.publish();
        freeze();
    }
    // Before a mark is set: waits for the readers that hold the marks frozen.
    void thaw() {
        if (frozen_here_) [[unlikely]]
            thaw_and_wait();
    }

    // A reader's side: frozen() is whether the marks hold still meanwhile.
    class Reading {
    public:
        explicit Reading(MarkFreeze& freeze);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
        bool frozen() const { return frozen_; }
        std::uint32_t epoch() const { return epoch_; }

    private:
        MarkFreeze& freeze_;
        bool frozen_ = false;
        std::uint32_t epoch_ = 0;
    };

private:
    void freeze();
    void thaw_and_wait();

    // A reader holds the marks for a whole chunk, so each thaw may wait for
    // one: an input that turns from nodes to ways and back more often than
    // this is read without freezing.
    static constexpr int MOST_FREEZES = 16;

    std::atomic<bool> frozen_{false};
    std::atomic<std::uint32_t> epoch_{0};
    std::atomic<int> readers_{0};
    bool frozen_here_ = false;
    std::uint32_t epoch_here_ = 0;
    int freezes_ = 0;
};

// A worker's lookups in a table of frozen marks: judging() holds them for a
// chunk, frozen() and epoch() tell the worker whether it may use them.
template <class Table>
class FrozenMarkCursor {
public:
    FrozenMarkCursor(MarkFreeze& freeze, const Table& table) : freeze_(freeze), marks_(table) {}

    class Judging {
    public:
        // The ordering thread may have added ids since the last chunk, moving
        // marks: the cursor's last run is looked up again.
        explicit Judging(FrozenMarkCursor& cursor) : cursor_(cursor) {
            cursor_.marks_.forget();
            cursor_.reading_.emplace(cursor_.freeze_);
        }
        ~Judging() { cursor_.reading_.reset(); }
        Judging(const Judging&) = delete;
        Judging& operator=(const Judging&) = delete;

    private:
        FrozenMarkCursor& cursor_;
    };
    Judging judging() { return Judging(*this); }

protected:
    bool frozen() const { return reading_->frozen(); }
    std::uint32_t epoch() const { return reading_->epoch(); }
    typename Table::MarkCursor& marks() { return marks_; }

private:
    MarkFreeze& freeze_;
    typename Table::MarkCursor marks_;
    std::optional<MarkFreeze::Reading> reading_;
};

}  // namespace clipping
