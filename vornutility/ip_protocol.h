#pragma once
// The IP protocol numbers of the two transports the agent counts.
#include <cstdint>

namespace vorn {

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

}  // namespace vorn
