// The connection map against a standard map.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "netflowlib/connection_map.h"
#include "netflowlib/entry_types.h"
#include "tests/support/entries.h"
#include "vornutility/ip_address.h"

namespace vorn {
namespace {

using testing_support::MakeEntry;

TEST(ConnectionMapTest, MatchesAStandardMapThroughGrowthCopiesAndClear) {
    // IPv4 keys (compact records) and IPv6 keys (the side map), added one at a time and in batches with
    // repeated keys inside a batch, through several growths of the index.
    ConnectionMap map;
    struct Expected {
        std::uint64_t count = 0;
        std::int64_t first = 0, last = 0;
    };
    std::map<std::string, Expected> reference;
    std::mt19937 random(11);
    for (int round = 0; round < 2; ++round) {
        std::vector<ConnectionKey> keys;
        std::vector<std::int64_t> stamps;
        for (int i = 0; i < 40000; ++i) {
            auto host = static_cast<std::uint32_t>(random() % 9000);
            Entry e = MakeEntry("10.0.0.1", static_cast<std::uint16_t>(host % 300), "10.0.0.2", 80, host % 2 ? 6 : 17);
            if (host % 50 == 0) e.DstIP = *ParseIP("2001:db8::7");
            e.SrcIP = host % 50 == 0
                          ? IPAddress::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)})
                          : IPAddress::V4(0x0a000000u + host);
            ConnectionKey key = MakeConnectionKey(e);
            Expected& expected = reference[KeyText(key)];
            if (expected.count++ == 0) expected.first = i;
            expected.last = i;
            if (i % 3 == 0 || keys.size() == 300) {  // the batch goes in before the next single key
                map.AddAll(keys.data(), stamps.data(), keys.size());
                keys.clear();
                stamps.clear();
            }
            if (i % 3 == 0) {
                map[key].Add(i);
            } else {
                keys.push_back(key);
                stamps.push_back(i);
            }
        }
        map.AddAll(keys.data(), stamps.data(), keys.size());
        const ConnectionMap copy = map;
        for (const ConnectionMap* m : {static_cast<const ConnectionMap*>(&map), &copy}) {
            ASSERT_EQ(m->size(), reference.size());
            std::size_t visited = 0;
            for (const auto& [key, summary] : *m) {
                ++visited;
                const Expected& expected = reference.at(KeyText(key));
                ASSERT_EQ(summary.count, expected.count) << KeyText(key);
                ASSERT_EQ(summary.first, expected.first) << KeyText(key);
                ASSERT_EQ(summary.previous, expected.last) << KeyText(key);
                ASSERT_EQ(&m->at(key), m->find(key));
            }
            EXPECT_EQ(visited, reference.size());
        }
        EXPECT_EQ(map.count(MakeConnectionKey(MakeEntry("10.9.9.9", 1, "10.0.0.2", 80, 6))), 0u);
        map.clear();
        reference.clear();
        EXPECT_TRUE(map.empty());
        EXPECT_EQ(map.begin(), map.end());
        EXPECT_FALSE(copy.empty());  // the copy keeps its own records
    }
}

}  // namespace
}  // namespace vorn
