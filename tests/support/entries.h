#pragma once
// Entries for tests, from address texts ("" leaves an address unset).
#include <cstdint>

#include "netflowlib/entry_types.h"
#include "vornutility/ip_address.h"

namespace testing_support {

inline vorn::Entry MakeEntry(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport,
                             std::uint8_t proto) {
    vorn::Entry e;
    if (*src) e.SrcIP = *vorn::ParseIP(src);
    e.SrcPort = sport;
    if (*dst) e.DstIP = *vorn::ParseIP(dst);
    e.DstPort = dport;
    e.Version = -1;
    e.Protocol = proto;
    return e;
}

}  // namespace testing_support
