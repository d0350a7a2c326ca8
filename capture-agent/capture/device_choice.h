#pragma once
// The capture device of a host whose settings name none: a fleet's administrator cannot know each host's
// adapter name.
#include <string>

#include "capture-agent/capture/pcap_library.h"
#include "vornutility/error.h"

namespace vorn {

struct DeviceChoice {
    std::string device;
    std::string reason;   // why this one, for the log line
    std::string address;  // the device's first IPv4 address as text, "" when it has none
};

// The device that carries the default IPv4 route (`defaultRoute`, as DefaultRouteDevice gives it), when
// the capture library lists it; otherwise the first listed device that is up, not a loopback, with an IPv4
// address.
[[nodiscard]] Result<DeviceChoice> ChooseCaptureDevice(PcapLibrary& pcap, const Result<std::string>& defaultRoute);

}  // namespace vorn
