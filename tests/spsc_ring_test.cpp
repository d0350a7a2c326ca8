// The single-producer single-consumer ring and the waiting queue over it, under the entries and packet
// queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "vornutility/spsc_queue.h"
#include "vornutility/spsc_ring.h"

namespace vorn {
namespace {

TEST(SpscRing, HoldsExactlyItsCapacityAndKeepsOrderAcrossTheWrap) {
    SpscRing<int> ring(5);
    int next = 0, expected = 0;
    for (int round = 0; round < 7; ++round) {  // every start position of the storage
        while (ring.TryPush(next)) ++next;
        EXPECT_EQ(ring.SizeApprox(), 5u);
        int out[8];
        std::size_t taken = ring.TryPopBatch(out, 3);  // may stop early at the end of the storage
        ASSERT_GT(taken, 0u);
        for (std::size_t i = 0; i < taken; ++i) EXPECT_EQ(out[i], expected++);
        int one = -1;
        ASSERT_TRUE(ring.TryPop(one));
        EXPECT_EQ(one, expected++);
    }
    int item = -1;
    while (ring.TryPop(item)) EXPECT_EQ(item, expected++);
    EXPECT_EQ(expected, next);
    EXPECT_EQ(ring.SizeApprox(), 0u);
}

TEST(SpscRing, TwoThreadsPassEveryItemOnceInOrder) {
    constexpr std::uint64_t kItems = 2000000;
    SpscRing<std::uint64_t> ring(1000);
    std::thread producer([&] {
        for (std::uint64_t i = 0; i < kItems; ++i) {
            while (!ring.TryPush(i)) std::this_thread::yield();
        }
    });
    std::vector<std::uint64_t> batch(64);
    std::uint64_t expected = 0;
    while (expected < kItems) {
        std::size_t n = ring.TryPopBatch(batch.data(), batch.size());
        if (n == 0) std::this_thread::yield();
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(batch[i], expected++);
    }
    producer.join();
    EXPECT_EQ(ring.SizeApprox(), 0u);
}

TEST(SpscQueue, WaitingSidesPassEveryItemOnceInOrder) {
    // A small queue and a consumer that pauses now and then: both sides wait, full and empty, many times.
    constexpr std::uint64_t kItems = 300000;
    SpscQueue<std::uint64_t> queue(100);
    std::thread producer([&] {
        for (std::uint64_t i = 0; i < kItems; ++i) queue.Push(i);
    });
    std::vector<std::uint64_t> batch(7);
    std::uint64_t expected = 0;
    while (expected < kItems) {
        std::size_t n = queue.PopBatch(batch.data(), batch.size());
        ASSERT_GT(n, 0u);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(batch[i], expected++);
        if (expected % 50000 < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let it fill up
    }
    producer.join();
    EXPECT_EQ(queue.SizeApprox(), 0u);
}

TEST(SpscQueue, StopEndsBothWaitsWithoutLosingWhatWasQueued) {
    SpscQueue<int> queue(2);
    queue.Push(1);
    queue.Push(2);
    std::atomic<bool> stopping{false};
    std::thread producer([&] { EXPECT_FALSE(queue.Push(3, [&] { return stopping.load(); })); });  // full: waits
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopping = true;
    producer.join();
    // The consumer's stop: what was queued before it still comes out, then an empty queue ends.
    int out[4];
    EXPECT_EQ(queue.PopBatch(out, 4, [&] { return stopping.load(); }), 2u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(queue.PopBatch(out, 4, [&] { return stopping.load(); }), 0u);
}

}  // namespace
}  // namespace vorn
