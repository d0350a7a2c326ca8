// The per-connection summary against the timestamp-list algorithm it replaces.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "netflowlib/analyzer.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/stats-compressor.h"
#include "tests/support/entries.h"

namespace vorn {
namespace {

using testing_support::MakeEntry;

// The timestamp-list algorithm as the summary is defined, kept as the reference for the running one.
const ConnectionKey kKey = MakeConnectionKey(MakeEntry("10.0.0.1", 1234, "10.0.0.2", 80, 6));

ServiceIpPort ReferenceSummary(const std::vector<std::int64_t>& stamps, std::uint32_t interval) {
    ServiceIpPort r;
    r.Ip1 = IPAddress::V6(kKey.ip1);
    r.Port1 = kKey.port1;
    r.Ip2 = IPAddress::V6(kKey.ip2);
    r.Port2 = kKey.port2;
    r.Protocol = kKey.protocol;
    r.CountSpan = static_cast<std::uint32_t>(stamps.size());
    r.FirstStat.seconds = stamps.front() / 1000000000;
    r.LastStat.seconds = stamps[r.CountSpan - 1] / 1000000000;
    if (r.CountSpan > 1) {
        r.LastTimeSpan = static_cast<std::uint32_t>((stamps[r.CountSpan - 1] - stamps[r.CountSpan - 2]) / 1000000);
        r.MinimumSpan = 65535;
        for (std::size_t i = 1; i < stamps.size(); ++i) {
            auto gap = static_cast<std::uint32_t>((stamps[i] - stamps[i - 1]) / 1000000);
            if (gap < r.MinimumSpan) r.MinimumSpan = gap;
            if (gap > r.MaximumSpan) r.MaximumSpan = gap;
            r.TotalSpan += gap;
            r.SqrTotalSpan += static_cast<std::uint32_t>(gap * gap);
        }
    }
    r.Interval = interval;
    return r;
}

ServiceIpPort Running(const std::vector<std::int64_t>& stamps, std::uint32_t interval) {
    ConnectionSummary summary;
    for (auto ts : stamps) summary.Add(ts);
    return Summarise(kKey, summary, interval);
}

TEST(Summary, EdgeCasesOfTheGapArithmetic) {
    const std::int64_t t0 = 1559374200000000000;
    const std::int64_t ms = 1000000;
    struct Case {
        std::vector<std::int64_t> stamps;
        std::uint32_t last, minimum, maximum, total;
        std::uint64_t squares;
    } cases[] = {
        {{t0}, 0, 0, 0, 0, 0},
        {{t0, t0 + 250 * ms}, 250, 250, 250, 250, 62500},
        {{t0, t0 + 100 * ms, t0 + 400 * ms}, 300, 100, 300, 400, 100000},
        {{t0, t0 + 70000 * ms}, 70000, 65535, 70000, 70000, 605032704},
        {{t0, t0 + 65535 * ms, t0 + 131070 * ms}, 65535, 65535, 65535, 131070, 2ull * 4294836225u},
        {{t0, t0 - 1 * ms}, 4294967295u, 65535, 4294967295u, 4294967295u, 1},
        {{t0, t0 + 999999, t0 + 1999998}, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ServiceIpPort r = Running(c.stamps, 60);
        EXPECT_EQ(r.CountSpan, c.stamps.size());
        EXPECT_EQ(r.LastTimeSpan, c.last);
        EXPECT_EQ(r.MinimumSpan, c.minimum);
        EXPECT_EQ(r.MaximumSpan, c.maximum);
        EXPECT_EQ(r.TotalSpan, c.total);
        EXPECT_EQ(r.SqrTotalSpan, c.squares);
        EXPECT_EQ(r.ToBinary(), ReferenceSummary(c.stamps, 60).ToBinary());
    }
}

TEST(Summary, RunningSummaryIsBitIdenticalToTheTimestampList) {
    std::mt19937_64 random(2024);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::int64_t> stamps;
        std::int64_t t = static_cast<std::int64_t>(random() % 2000000000000000000ull) - 100000000000;
        std::size_t count = 1 + static_cast<std::size_t>(random() % 40);
        for (std::size_t i = 0; i < count; ++i) {
            stamps.push_back(t);
            switch (random() % 5) {
                case 0: t += static_cast<std::int64_t>(random() % 1000000); break;               // under 1 ms
                case 1: t += static_cast<std::int64_t>(random() % 100000000000ull); break;       // up to 100 s
                case 2: t -= static_cast<std::int64_t>(random() % 5000000000ull); break;         // backwards
                case 3: t += static_cast<std::int64_t>(random() % 10000000000000000ull); break;  // huge gaps
                default: t += static_cast<std::int64_t>(random() % 70000000000ull); break;       // around 65535 ms
            }
        }
        ASSERT_EQ(Running(stamps, 30).ToBinary(), ReferenceSummary(stamps, 30).ToBinary()) << "round " << round;
    }
}

}  // namespace
}  // namespace vorn
