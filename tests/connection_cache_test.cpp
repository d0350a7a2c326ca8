// The connection cache: map switching and the interval ticker.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "netflowlib/connection-cache.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/settings.h"
#include "tests/support/entries.h"
#include "tests/support/manual_clock.h"
#include "vornutility/clock.h"

namespace vorn {
namespace {

using testing_support::MakeEntry;

TEST(ConnectionCacheTest, MapsAlternateAcrossThreeTicks) {
    Settings settings;
    ConnectionCache cache(
        settings, [](const ConnectionMap&) {}, std::chrono::hours(1), SystemClock());
    auto key = [](std::uint16_t port) { return MakeConnectionKey(MakeEntry("10.0.0.1", port, "10.0.0.2", 80, 6)); };
    auto add = [&](std::uint16_t port, std::int64_t ts) {
        Entry e = MakeEntry("10.0.0.1", port, "10.0.0.2", 80, 6);
        e.Timestamp = ts;
        cache.AddConnection(key(port), e);
    };
    add(1, 1000000000);
    add(1, 3000000000);
    add(2, 5000000000);
    ConnectionMap& first = cache.nextCache();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first.at(key(1)).count, 2u);
    EXPECT_EQ(first.at(key(1)).lastGap, 2000u);
    add(3, 1);  // after the switch: the next analysis
    EXPECT_EQ(first.count(key(3)), 0u);
    ConnectionMap& second = cache.nextCache();
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(second.count(key(3)), 1u);
    add(4, 1);
    ConnectionMap& third = cache.nextCache();
    EXPECT_EQ(&third, &first);  // the slot of the first tick, holding only what came after the second
    EXPECT_EQ(third.size(), 1u);
    EXPECT_EQ(third.count(key(4)), 1u);
    EXPECT_TRUE(cache.nextCache().empty());
}

// Collects what the ticker analyses and lets the test wait for the n-th analysis.
class Analyses {
public:
    ConnectionCache::Analyze Callback() {
        return [this](const ConnectionMap& map) {
            std::lock_guard lock(m_);
            sizes_.push_back(map.size());
            changed_.notify_all();
        };
    }
    std::vector<std::size_t> WaitFor(std::size_t count) {
        std::unique_lock lock(m_);
        changed_.wait(lock, [&] { return sizes_.size() >= count; });
        return sizes_;
    }
    std::size_t Count() {
        std::lock_guard lock(m_);
        return sizes_.size();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<std::size_t> sizes_;
};

// A cache with a 60-second interval on a manual clock; each test builds its cache in a scope of its own.
class TickerTest : public ::testing::Test {
protected:
    ConnectionCache MakeCache() {
        return ConnectionCache(Settings{}, analyses_.Callback(), std::chrono::seconds(60), *clock_);
    }

    std::unique_ptr<testing_support::ManualClock> clock_ = std::make_unique<testing_support::ManualClock>();
    Analyses analyses_;
};

TEST_F(TickerTest, TickerAnalysesEveryIntervalAlsoWhenEmpty) {
    auto& clock = clock_;
    auto& analyses = analyses_;
    {
        ConnectionCache cache = MakeCache();
        Entry e = MakeEntry("10.0.0.1", 1, "10.0.0.2", 2, 6);
        cache.AddConnection(MakeConnectionKey(e), e);
        clock->Advance(std::chrono::seconds(59));
        for (std::size_t tick = 1; tick <= 3; ++tick) {
            clock->Advance(std::chrono::seconds(tick == 1 ? 1 : 60));
            analyses.WaitFor(tick);
        }
    }
    EXPECT_EQ(analyses.WaitFor(3), (std::vector<std::size_t>{1, 0, 0}));
}

TEST_F(TickerTest, MissedTicksCollapseIntoOnePendingTickOnTheGrid) {
    auto& clock = clock_;
    auto& analyses = analyses_;
    {
        ConnectionCache cache = MakeCache();
        // Ten intervals pass at once (a suspended host, a long analysis): one tick, and one pending
        // tick that fires at once; the others are dropped.
        clock->Advance(std::chrono::seconds(600));
        analyses.WaitFor(2);
        // The grid holds: the next tick is at 660 s, not 60 s after the late one.
        clock->Advance(std::chrono::seconds(59));
        clock->Advance(std::chrono::seconds(0));
        EXPECT_EQ(analyses.Count(), 2u);
        clock->Advance(std::chrono::seconds(1));
        analyses.WaitFor(3);
    }
    EXPECT_EQ(analyses.Count(), 3u);
}

}  // namespace
}  // namespace vorn
