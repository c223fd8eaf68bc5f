#include "support/awaited_value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace {

// Two threads hand a count to each other many times, each waiting for the
// other's step, mostly asleep: a wake-up lost between a waiter's look and
// its sleep would hang the test.
TEST(AwaitedValue, HandsAValueBackAndForthWithoutLosingAWakeUp) {
    constexpr std::uint64_t STEPS = 20000;
    support::AwaitedValue<std::uint64_t> ping;
    support::AwaitedValue<std::uint64_t> pong;
    std::thread other([&] {
        for (std::uint64_t step = 1; step <= STEPS; ++step) {
            EXPECT_EQ(ping.wait_until([step](std::uint64_t now) { return now >= step; }), step);
            pong.store(step);
        }
    });
    for (std::uint64_t step = 1; step <= STEPS; ++step) {
        ping.store(step);
        EXPECT_EQ(pong.wait_until([step](std::uint64_t now) { return now >= step; }), step);
    }
    other.join();
    EXPECT_EQ(ping.wait_until([](std::uint64_t now) { return now == STEPS; }), STEPS);  // done already: no wait
}

}  // namespace
