#pragma once
// The summary of one connection over one interval, and its two external forms: the 85-byte binary
// record of the upload and the JSON form of the log.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vornutility/ip_address.h"

namespace vorn {

// A point in time in whole seconds since the Unix epoch; its JSON form is UTC.
struct MyTime {
    std::int64_t seconds = 0;
    // "2019-06-01 07:30:00" in double quotes.
    std::string MarshalJSON() const;
};

struct ServiceIpPort {
    IPAddress Ip1;
    std::uint16_t Port1 = 0;
    IPAddress Ip2;
    std::uint16_t Port2 = 0;
    MyTime FirstStat;
    MyTime LastStat;
    std::uint32_t LastTimeSpan = 0;
    std::uint32_t MinimumSpan = 0;
    std::uint32_t MaximumSpan = 0;
    std::uint32_t CountSpan = 0;
    std::uint32_t TotalSpan = 0;
    std::uint64_t SqrTotalSpan = 0;
    std::uint8_t Protocol = 0;
    std::uint32_t Interval = 0;

    static constexpr std::size_t kRecordSize = 85;

    // The binary record: fields in order, little-endian, addresses in their 16-byte form.
    std::array<std::uint8_t, kRecordSize> ToBinary() const;
    // One JSON object, keys in field order, no white space.
    std::string JSON() const;
};

// Reads one binary record back (the appliance's side of ToBinary).
ServiceIpPort FromBinary(const std::uint8_t* record);

// The 16 bytes of an address (IPv4 in its IPv4-mapped form).
std::array<std::uint8_t, 16> IPToBytes(const IPAddress& address);

}  // namespace vorn
