// The lock-free single-producer single-consumer ring under the entries and packet queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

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

TEST(SpscRing, BatchesFillExactlyTheRoomLeftAndWrapInOrder) {
    SpscRing<int> ring(5);
    int next = 0, expected = 0;
    for (int round = 0; round < 7; ++round) {  // every start position of the storage
        const int batch[3] = {next, next + 1, next + 2};
        const std::size_t room = 5 - ring.SizeApprox();
        const std::size_t pushed = ring.TryPushBatch(batch, 3);
        EXPECT_EQ(pushed, std::min<std::size_t>(3, room));
        next += static_cast<int>(pushed);
        const int more[8] = {next, next + 1, next + 2, next + 3, next + 4, next + 5, next + 6, next + 7};
        next += static_cast<int>(ring.TryPushBatch(more, 8));  // only what fits goes in
        EXPECT_EQ(ring.SizeApprox(), 5u);
        EXPECT_EQ(ring.TryPushBatch(more, 1), 0u);
        int out[8];
        for (std::size_t taken = 0; taken < 2;) {  // two out, maybe in two pieces at the end of the storage
            const std::size_t n = ring.TryPopBatch(out, 2 - taken);
            ASSERT_GT(n, 0u);
            for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], expected++);
            taken += n;
        }
    }
    int item = -1;
    while (ring.TryPop(item)) EXPECT_EQ(item, expected++);
    EXPECT_EQ(expected, next);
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

}  // namespace
}  // namespace vorn
