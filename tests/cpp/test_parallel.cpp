/*
 * Exercises parallel_for, parallel_map and physical_core_count across several thread counts,
 * including 0 and 1. The tests require every index to run exactly once, and a thread count of 0 or
 * 1 to run in index order on the calling thread. Two threads must actually overlap. Map results
 * must land at their task index even when tasks finish out of order or the result type cannot be
 * copied or default-constructed.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "parallel/parallel.h"

namespace kestrune {
namespace {

TEST(ParallelFor, CoversEveryIndexExactlyOnce) {
    for (std::size_t threads : {0, 1, 2, 8}) {
        for (std::size_t n : {0, 1, 2, 7, 1000}) {
            // One atomic counter per index catches both skipped and repeated indices without a
            // data race between workers.
            std::vector<std::atomic<int>> hits(n);
            parallel_for(threads, n, [&](std::size_t i) { hits[i].fetch_add(1); });
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(hits[i].load(), 1) << "threads " << threads << ", n " << n << ", index " << i;
            }
        }
    }
}

TEST(ParallelFor, OneThreadIsAPlainLoopOnTheCaller) {
    const auto caller = std::this_thread::get_id();
    for (std::size_t threads : {0, 1}) {
        std::vector<std::size_t> order;
        bool stayed_on_caller = true;
        parallel_for(threads, 20, [&](std::size_t i) {
            order.push_back(i);
            // order and stayed_on_caller are unsynchronized, which is sound only because these
            // thread counts must keep every call on the caller.
            stayed_on_caller = stayed_on_caller && std::this_thread::get_id() == caller;
        });
        ASSERT_EQ(order.size(), 20u);
        for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
        EXPECT_TRUE(stayed_on_caller) << "threads " << threads;
    }
}

TEST(ParallelFor, SeveralThreadsRunTasksConcurrently) {
    // Each task waits for the other to start: run one after the other, the
    // first would only give up at the deadline.
    std::atomic<int> started{0};
    std::array<bool, 2> saw_other{};
    parallel_for(2, 2, [&](std::size_t i) {
        started.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        saw_other[i] = started.load() == 2;
    });
    EXPECT_TRUE(saw_other[0]);
    EXPECT_TRUE(saw_other[1]);
}

TEST(ParallelMap, ResultsStayInTaskOrder) {
    // A result type with no empty state and no copy, like an expected model.
    struct Boxed {
        explicit Boxed(std::size_t v) : value(std::make_unique<std::size_t>(v)) {}
        std::unique_ptr<std::size_t> value;
    };
    for (std::size_t threads : {1, 2, 8}) {
        // Uneven tasks make later indices finish before earlier ones.
        const auto squares = parallel_map(threads, 200, [](std::size_t i) {
            // Every sixteenth index sleeps 200 microseconds, so indices started after it tend to
            // finish first.
            if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            return i * i;
        });
        const auto boxed = parallel_map(threads, 100, [](std::size_t i) { return Boxed(i + 1); });
        ASSERT_EQ(squares.size(), 200u);
        ASSERT_EQ(boxed.size(), 100u);
        for (std::size_t i = 0; i < squares.size(); ++i) EXPECT_EQ(squares[i], i * i) << "threads " << threads;
        for (std::size_t i = 0; i < boxed.size(); ++i) EXPECT_EQ(*boxed[i].value, i + 1) << "threads " << threads;
    }
    // Zero tasks must give an empty vector even when four threads are requested.
    EXPECT_TRUE(parallel_map(4, 0, [](std::size_t i) { return i; }).empty());
}

TEST(PhysicalCores, CountIsBetweenOneAndTheLogicalCpuCount) {
    const std::size_t cores = physical_core_count();
    EXPECT_GE(cores, 1u);
    // hardware_concurrency returns 0 when the count is unknown, so the upper bound is checked only
    // when a count is reported.
    if (const unsigned logical = std::thread::hardware_concurrency(); logical > 0) {
        EXPECT_LE(cores, logical);
    }
}

}  // namespace
}  // namespace kestrune
