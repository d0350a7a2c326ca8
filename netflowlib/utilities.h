#pragma once
// The library's helpers shared by the capture filters and the entry processor: number lists, address
// membership and conversions, and gzip. Each part has a header of its own; this one gathers them.
#include <cstdint>

#include "netflowlib/gzip_writer.h"  // IWYU pragma: export
#include "netflowlib/machine_int.h"  // IWYU pragma: export
#include "netflowlib/number_list.h"  // IWYU pragma: export
#include "vornutility/address_list.h"
#include "vornutility/ip_address.h"

namespace vorn {

[[nodiscard]] bool IsIPInList(const IPAddress& address, const AddressList& list);

inline std::uint32_t IP2Int(const IPAddress& address) { return ip2int(address); }
[[nodiscard]] IPAddress int2ip(std::uint32_t value);

}  // namespace vorn
