#include "netflowlib/number_list.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "netflowlib/machine_int.h"

namespace vorn {
namespace {

TEST(ExpandNumberList, ExpandsValuesAndRangesOrRejectsWithTheListSoFar) {
    struct Case {
        std::string input;
        std::vector<MachineInt> values;  // what the list holds, also on an error
        std::string error;               // empty: success
    } cases[] = {
        {"80,443,8000-8002", {80, 443, 8000, 8001, 8002}, ""},
        {"-5", {-5}, ""},
        {"-5--3", {-5, -4, -3}, ""},
        {"+7", {7}, ""},
        {"1-5,6", {1, 2, 3, 4, 5, 6}, ""},
        {"8000-8001", {}, "invalid range: 8000-8001"},
        {"7-7", {}, "invalid range: 7-7"},
        {"9-3", {}, "invalid range: 9-3"},
        {"443,80", {443}, "values not ordered: 443 > 80"},
        {"80,80", {80}, "duplicate value: 80"},
        {"1-5,5", {1, 2, 3, 4, 5}, "duplicate value: 5"},
        {"1-5,5-9", {1, 2, 3, 4, 5}, "duplicate value: 5"},
        {"1-5,4-9", {1, 2, 3, 4, 5}, "values not ordered: 5 > 4"},
        {"80, 443", {80}, "Error converting  443 to integer, error: parsing \" 443\": invalid syntax"},
        {"80,x", {80}, "Error converting x to integer, error: parsing \"x\": invalid syntax"},
        {"80-x", {}, "Error converting x to integer, error: parsing \"x\": invalid syntax"},
        {"80,,90", {80}, "Error converting  to integer, error: parsing \"\": invalid syntax"},
        {"80,", {80}, "Error converting  to integer, error: parsing \"\": invalid syntax"},
        {"+-5", {}, "Error converting + to integer, error: parsing \"+\": invalid syntax"},  // a range "+" to "5"
        {"99999999999999999999",
         {},
         "Error converting 99999999999999999999 to integer, error: parsing \"99999999999999999999\": value out of "
         "range"},
    };
    for (const auto& c : cases) {
        auto result = ExpandNumberList(c.input);
        EXPECT_EQ(result.list.Values(), c.values) << c.input;
        if (c.error.empty()) {
            EXPECT_FALSE(result.error.has_value()) << c.input << ": " << result.error->message;
        } else {
            ASSERT_TRUE(result.error.has_value()) << c.input;
            EXPECT_EQ(result.error->message, c.error) << c.input;
        }
    }
}

TEST(ExpandNumberList, HugeRangesCostOneRangeAndNeverOverflow) {
    auto ports = ExpandNumberList("1-65535");
    ASSERT_FALSE(ports.error);
    EXPECT_EQ(ports.list.ranges().size(), 1u);
    EXPECT_TRUE(SliceContainsInt(ports.list, 1));
    EXPECT_TRUE(SliceContainsInt(ports.list, 65535));
    EXPECT_FALSE(SliceContainsInt(ports.list, 0));
    std::string text;
    AppendText(text, ports.list, false);
    EXPECT_EQ(text, "[1 ... 65535 (65535 values)]");

    constexpr MachineInt kMax = std::numeric_limits<MachineInt>::max();
    constexpr MachineInt kMin = std::numeric_limits<MachineInt>::min();
    auto everything = ExpandNumberList(std::to_string(kMin) + "-" + std::to_string(kMax));
    ASSERT_FALSE(everything.error);
    EXPECT_EQ(everything.list.Count().ToString(), sizeof(MachineInt) == 8 ? "18446744073709551616" : "4294967296");
    // Near the top of the word the three-value rule must not wrap around.
    auto top = ExpandNumberList(std::to_string(kMax - 1) + "-" + std::to_string(kMax));
    ASSERT_TRUE(top.error);
    EXPECT_EQ(top.error->message, "invalid range: " + std::to_string(kMax - 1) + "-" + std::to_string(kMax));
}

TEST(ExpandNumberList, MembershipMatchesTheExpandedValues) {
    auto list = ExpandNumberList("-3,10-20,22,30-32").list;
    std::vector<MachineInt> values = list.Values();
    for (MachineInt v = -10; v < 40; ++v) {
        EXPECT_EQ(SliceContainsInt(list, v), std::find(values.begin(), values.end(), v) != values.end()) << v;
    }
    EXPECT_FALSE(SliceContainsInt(NumberList{}, 0));
}

}  // namespace
}  // namespace vorn
