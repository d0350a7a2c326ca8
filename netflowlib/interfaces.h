#pragma once
// The host's network interfaces, as far as the agent needs them.
#include <string>

#include "vornutility/error.h"

namespace vorn {

// The host's first usable IPv4 address as dotted text: the first address of an interface that is up and
// not a loopback, skipping loopback and IPv6 addresses. Fails with "are you connected to the network?".
[[nodiscard]] Result<std::string> ExternalIP();

// The capture device name of the interface that carries the host's default IPv4 route (the one of lowest
// metric): the interface name on Linux, "\\Device\\NPF_{adapter GUID}" on Windows. Fails when there is none.
[[nodiscard]] Result<std::string> DefaultRouteDevice();

}  // namespace vorn
