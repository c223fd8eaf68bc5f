#include "clipping/mark_freeze.hpp"

#include <thread>

namespace clipping {

void MarkFreeze::freeze() {
    ++freezes_;
    epoch_.store(++epoch_here_, std::memory_order_relaxed);
    frozen_here_ = true;
    frozen_.store(true, std::memory_order_seq_cst);
}

// Storing the flag and then counting the readers, as a reader counts itself
// and then looks at the flag, both in one total order: either the reader
// sees the marks thawed or the owner sees the reader.
void MarkFreeze::thaw_and_wait() {
    frozen_here_ = false;
    frozen_.store(false, std::memory_order_seq_cst);
    while (readers_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

MarkFreeze::Reading::Reading(MarkFreeze& freeze) : freeze_(freeze) {
    freeze_.readers_.fetch_add(1, std::memory_order_seq_cst);
    frozen_ = freeze_.frozen_.load(std::memory_order_seq_cst);
    if (frozen_)
        epoch_ = freeze_.epoch_.load(std::memory_order_relaxed);
    else
        freeze_.readers_.fetch_sub(1, std::memory_order_release);
}

MarkFreeze::Reading::~Reading() {
    if (frozen_) freeze_.readers_.fetch_sub(1, std::memory_order_release);
}

}  // namespace clipping
