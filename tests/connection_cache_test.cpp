// The connection cache: map switching and the interval ticker.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "netflowlib/connection-cache.h"
#include "tests/support/entries.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing_support::MakeEntry;

TEST(ConnectionCacheTest, MapsAlternateAcrossThreeTicks) {
    auto logger =
        NewLogger(fs::temp_directory_path().string(), "cache-test", {.SynchronousMode = true, .UnifiedLogFile = true});
    auto settings = std::make_shared<Settings>();
    ConnectionCache cache(
        logger, settings, [](const ConnectionMap&) {}, std::chrono::hours(1));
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
    cache.releaseAnalysed(first);
    ConnectionMap& second = cache.nextCache();
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(second.count(key(3)), 1u);
    cache.releaseAnalysed(second);
    add(4, 1);
    ConnectionMap& third = cache.nextCache();
    EXPECT_EQ(&third, &first);  // the slot of the first tick, holding only what came after the second
    EXPECT_EQ(third.size(), 1u);
    EXPECT_EQ(third.count(key(4)), 1u);
    EXPECT_TRUE(cache.nextCache().empty());
    fs::remove(fs::temp_directory_path() / "cache-test.log");
}

TEST(ConnectionCacheTest, TickerAnalysesEveryIntervalAlsoWhenEmpty) {
    auto logger =
        NewLogger(fs::temp_directory_path().string(), "ticker-test", {.SynchronousMode = true, .UnifiedLogFile = true});
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::size_t> sizes;
    {
        ConnectionCache cache(
            logger, std::make_shared<Settings>(),
            [&](const ConnectionMap& map) {
                std::lock_guard lock(m);
                sizes.push_back(map.size());
                changed.notify_all();
            },
            std::chrono::milliseconds(20));
        Entry e = MakeEntry("10.0.0.1", 1, "10.0.0.2", 2, 6);
        cache.AddConnection(MakeConnectionKey(e), e);
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return sizes.size() >= 3; });
    }
    EXPECT_EQ(sizes[0], 1u);
    EXPECT_EQ(sizes[1], 0u);
    EXPECT_EQ(sizes[2], 0u);
    fs::remove(fs::temp_directory_path() / "ticker-test.log");
}

}  // namespace
}  // namespace vorn
