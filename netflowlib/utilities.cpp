#include "netflowlib/utilities.h"
#include <cstdint>
#include "vornutility/address_list.h"
#include "vornutility/ip_address.h"

namespace vorn {

bool IsIPInList(const IPAddress& address, const AddressList& list) { return list.Contains(address); }

IPAddress int2ip(std::uint32_t value) { return IPAddress::V4(value); }

}  // namespace vorn
