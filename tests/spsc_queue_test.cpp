// The waiting single-producer single-consumer queue: order, waits on both sides and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "vornutility/spsc_queue.h"

namespace vorn {
namespace {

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
