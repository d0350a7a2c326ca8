// The 85-byte flow record and its JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "netflowlib/analyzer.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/stats-compressor.h"
#include "tests/support/entries.h"
#include "vornutility/ip_address.h"

namespace vorn {
namespace {

using testing_support::MakeEntry;

TEST(Record, WorkedExampleEncodesToItsBytesAndJson) {
    ConnectionSummary summary;
    for (std::int64_t ts : {1559374200000000000, 1559374200250000000, 1559374201500000000}) summary.Add(ts);
    ConnectionKey key = MakeConnectionKey(MakeEntry("10.0.0.2", 80, "10.0.0.1", 1234, 6));
    ServiceIpPort record = Summarise(key, summary, 60);
    const std::uint8_t expected[85] = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x0a, 0x00, 0x00, 0x01, 0xd2,
        0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x0a, 0x00, 0x00, 0x02,
        0x50, 0x00, 0x78, 0x29, 0xf2, 0x5c, 0x00, 0x00, 0x00, 0x00, 0x79, 0x29, 0xf2, 0x5c, 0x00, 0x00, 0x00,
        0x00, 0xe2, 0x04, 0x00, 0x00, 0xfa, 0x00, 0x00, 0x00, 0xe2, 0x04, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
        0xdc, 0x05, 0x00, 0x00, 0xa8, 0xcb, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x3c, 0x00, 0x00, 0x00};
    auto bytes = record.ToBinary();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), std::begin(expected)));
    EXPECT_EQ(record.JSON(),
              R"({"ip1":"10.0.0.1","port1":1234,"ip2":"10.0.0.2","port2":80,"first_stat":"2019-06-01 07:30:00",)"
              R"("last_stat":"2019-06-01 07:30:01","last_time_span":1250,"minimum_span":250,"maximum_span":1250,)"
              R"("count_span":3,"total_span":1500,"sqr_total_span":1625000,"protocol":6,"interval":60})");
    EXPECT_EQ(FromBinary(bytes.data()).JSON(), record.JSON());

    // An IPv6 end takes the same 16 bytes, in network order.
    record.Ip2 = *ParseIP("2001:db8::1");
    bytes = record.ToBinary();
    EXPECT_EQ(bytes[18], 0x20);
    EXPECT_EQ(bytes[19], 0x01);
    EXPECT_EQ(bytes[33], 0x01);
    EXPECT_EQ(MyTime{-1}.MarshalJSON(), "\"1969-12-31 23:59:59\"");
}

}  // namespace
}  // namespace vorn
