#include "netflowlib/utilities.h"

namespace vorn {

bool IsIPInList(const IPAddress& address, const AddressList& list) { return list.Contains(address); }

IPAddress int2ip(std::uint32_t value) { return IPAddress::V4(value); }

}  // namespace vorn
