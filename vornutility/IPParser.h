#pragma once
// Reads one address item of a capture filter: a CIDR block, an IPv4 range "a - b", or one address.
#include <optional>
#include <string_view>
#include <utility>

#include "vornutility/address_list.h"
#include "vornutility/error.h"
#include "vornutility/ip_address.h"

namespace vorn {

// A CIDR block: the network address (host bits cleared) and the last address of the block.
struct CidrBlock {
    IPAddress first;
    IPAddress last;
};

// Parses "address/prefix" (prefix up to 32 for IPv4, 128 for IPv6). The error reads
// "invalid CIDR address: <text>".
[[nodiscard]] Result<CidrBlock> ParseCIDR(std::string_view text);

// The addresses of an "a-b" range: every IPv4 address from the 32-bit value of `a` to that of `b`.
// None when either end is not an address; an empty range when a > b.
std::optional<std::pair<IPAddress, IPAddress>> ParseAddressRange(std::string_view item);

// One item to an address list; text that is not understood gives an empty list.
AddressList ParseIPRange(std::string_view item);

// Removes leading and trailing white space.
std::string_view TrimSpace(std::string_view text);

bool inString(std::string_view text, std::string_view part);

}  // namespace vorn
