#pragma once
// The list and address helpers under the names the settings' lists are known by (number lists, address
// membership, the 32-bit address value), for the tests, the fuzz targets and the Windows probe; the
// agent's own code includes the header of each part directly.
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
