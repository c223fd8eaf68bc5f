#pragma once
// A value that threads wait on until it becomes what they need, set by
// another thread. Setting it makes a system call only while a thread sleeps
// on it: the setter runs on undisturbed while none waits, and a waiter, which
// sleeps after a few looks, takes no processor time from the threads at work.

#include <atomic>

namespace support {

template <class T>
class AwaitedValue {
public:
    explicit AwaitedValue(T value = T{}) : value_(value) {}
    AwaitedValue(const AwaitedValue&) = delete;
    AwaitedValue& operator=(const AwaitedValue&) = delete;

    T load() const { return value_.load(std::memory_order_acquire); }

    // The store and the look at the sleepers, against a waiter's count and
    // its look at the value, all sequentially consistent: either the waiter
    // sees the new value or the setter sees the waiter.
    void store(T value) {
        value_.store(value, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) value_.notify_all();
    }

    // The value, once done(value) holds.
    template <class Done>
    T wait_until(Done done) {
        T now = load();
        if (done(now)) return now;
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (!done(now = value_.load(std::memory_order_seq_cst))) value_.wait(now, std::memory_order_acquire);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        return now;
    }

private:
    std::atomic<T> value_;
    std::atomic<unsigned> sleepers_{0};
};

}  // namespace support
