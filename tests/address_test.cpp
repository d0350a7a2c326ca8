#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "netflowlib/utilities.h"
#include "vornutility/IPParser.h"
#include "vornutility/address_list.h"
#include "vornutility/ip_address.h"
#include "vornutility/uint128.h"

namespace vorn {
namespace {

std::vector<std::string> Texts(const AddressList& list) {
    std::vector<std::string> texts;
    for (const auto& range : list.ranges()) {
        for (Uint128 key = range.first;; key = key + Uint128{0, 1}) {
            texts.push_back(AddressText(AddressFromKey(key)));
            if (key == range.last) break;
        }
    }
    return texts;
}

TEST(Address, ParsesAndWritesCanonicalText) {
    struct Case {
        std::string in;
        std::string out;  // empty: not an address
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"255.255.255.255", "255.255.255.255"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"::FFFF:0a00:0001", "10.0.0.1"},
        {"fe80::1", "fe80::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run wins
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"::1.2.3.4", "::102:304"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {" 10.0.0.1", ""},
        {"10.0.0.1 ", ""},
        {"010.0.0.1", ""},
        {"10.0.0", ""},
        {"10.0.0.256", ""},
        {"1:2:3:4:5:6:7:8:9", ""},
        {"1::2::3", ""},
        {"12345::", ""},
        {"1:", ""},
        {"fe80::1%eth0", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto ip = ParseIP(c.in);
        if (c.out.empty()) {
            EXPECT_FALSE(ip.has_value()) << c.in;
        } else {
            ASSERT_TRUE(ip.has_value()) << c.in;
            EXPECT_EQ(AddressText(*ip), c.out) << c.in;
        }
    }
}

TEST(Address, ValueAndIncrementFollowTheLastFourBytes) {
    EXPECT_EQ(IP2Int(*ParseIP("10.0.0.1")), 0x0a000001u);
    EXPECT_EQ(IP2Int(*ParseIP("::ffff:10.0.0.1")), 0x0a000001u);
    EXPECT_EQ(IP2Int(*ParseIP("fe80::2")), 2u);
    IPAddress ip = *ParseIP("10.0.0.255");
    Inc(ip);
    EXPECT_EQ(AddressText(ip), "10.0.1.0");
    ip = *ParseIP("255.255.255.255");
    Inc(ip);
    EXPECT_EQ(AddressText(ip), "0.0.0.0");
    EXPECT_EQ(AddressText(int2ip(0x0a000102)), "10.0.1.2");
}

TEST(IPParser, ParseIPRangeReadsOneItem) {
    struct Case {
        std::string item;
        std::vector<std::string> addresses;
    } cases[] = {
        {"10.0.0.0/30", {"10.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {" 10.0.0.5/31 ", {"10.0.0.4", "10.0.0.5"}},
        {"10.0.0.254 - 10.0.1.1", {"10.0.0.254", "10.0.0.255", "10.0.1.0", "10.0.1.1"}},
        {"fe80::1-fe80::3", {"0.0.0.1", "0.0.0.2", "0.0.0.3"}},
        {"10.0.0.1-10.0.0.2-junk", {"10.0.0.1", "10.0.0.2"}},
        {"fe80::/127", {"fe80::", "fe80::1"}},
        {"10.0.0.7", {"10.0.0.7"}},
        {"10.0.0.5-10.0.0.1", {}},
        {"10.0.0.0/33", {}},
        {"10.0.0.0/3x", {}},
        {"10.0.0.1-x", {}},
        {"10.0.0.1,10.0.0.2", {}},
        {" 10.0.0.1", {}},
        {"10.0.0.0/30-10.0.0.9", {}},  // "/" wins over "-"
    };
    for (const auto& c : cases) EXPECT_EQ(Texts(ParseIPRange(c.item)), c.addresses) << c.item;
}

TEST(IPParser, HugeBlocksCostOneRange) {
    AddressList v4 = ParseIPRange("10.0.0.0/8");
    EXPECT_EQ(v4.ranges().size(), 1u);
    EXPECT_EQ(v4.CountText(), "16777216");
    EXPECT_TRUE(IsIPInList(*ParseIP("10.200.3.4"), v4));
    EXPECT_FALSE(IsIPInList(*ParseIP("11.0.0.0"), v4));
    AddressList all = ParseIPRange("::/0");
    EXPECT_EQ(all.CountText(), "340282366920938463463374607431768211456");
    std::string text;
    AppendText(text, all, true);
    EXPECT_EQ(text,
              "[:: ... ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff (340282366920938463463374607431768211456 addresses)]");
}

TEST(IPParser, MembershipTreatsBothIPv4FormsAlike) {
    AddressList mapped;
    mapped.Add(*ParseIP("::ffff:10.0.0.1"));
    EXPECT_TRUE(IsIPInList(IPAddress::V4(10, 0, 0, 1), mapped));
    AddressList plain = ParseIPRange("10.0.0.1");
    EXPECT_TRUE(IsIPInList(*ParseIP("::ffff:10.0.0.1"), plain));
    EXPECT_FALSE(IsIPInList(*ParseIP("::10.0.0.1"), plain));  // IPv4-compatible is not IPv4-mapped
    EXPECT_FALSE(IsIPInList(IPAddress(), plain));
}

// Ranges merged in any order must answer exactly as the set of every single address would.
TEST(AddressList, MatchesExpandedReferenceOnRandomRanges) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        AddressList list;
        std::set<std::uint32_t> reference;
        int count = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            auto first = static_cast<std::uint32_t>(random() % 200), length = static_cast<std::uint32_t>(random() % 20);
            list.AddRange(IPAddress::V4(first), IPAddress::V4(first + length));
            for (std::uint32_t v = first; v <= first + length; ++v) reference.insert(v);
        }
        for (std::uint32_t v = 0; v < 240; ++v) {
            ASSERT_EQ(list.Contains(IPAddress::V4(v)), reference.count(v) == 1) << "round " << round << " value " << v;
        }
        ASSERT_EQ(list.CountText(), std::to_string(reference.size()));
        for (std::size_t i = 1; i < list.ranges().size(); ++i) {
            ASSERT_TRUE(list.ranges()[i - 1].last + Uint128({0, 1}) <
                        list.ranges()[i].first);  // disjoint, not touching
        }
    }
}

TEST(AddressList, PrintsEveryAddressUpToTheLimitThenASummary) {
    std::string text;
    AppendText(text, ParseIPRange("10.0.0.0/22"), false);  // 1024 addresses
    EXPECT_TRUE(text.starts_with("[10.0.0.0 10.0.0.1 "));
    EXPECT_TRUE(text.ends_with(" 10.0.3.255]"));
    text.clear();
    AppendText(text, ParseIPRange("10.0.0.0-10.0.4.0"), false);  // 1025 addresses
    EXPECT_EQ(text, "[10.0.0.0 ... 10.0.4.0 (1025 addresses)]");
}

}  // namespace
}  // namespace vorn
