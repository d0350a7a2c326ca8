#include "capture-agent/capture/device_choice.h"

#include <algorithm>
#include <expected>
#include <string>

#include "capture-agent/capture/pcap_library.h"
#include "vornutility/error.h"
#include "vornutility/ip_address.h"

namespace vorn {
namespace {

std::string FirstIPv4(const CaptureDevice& device) {
    for (const DeviceAddress& address : device.addresses) {
        if (address.address.IsV4()) return AddressText(address.address);
    }
    return "";
}

}  // namespace

Result<DeviceChoice> ChooseCaptureDevice(PcapLibrary& pcap, const Result<std::string>& defaultRoute) {
    auto devices = pcap.findalldevs();
    if (!devices) return std::unexpected(devices.error());
    if (defaultRoute) {
        const auto listed = std::find_if(devices->begin(), devices->end(),
                                         [&](const CaptureDevice& device) { return device.name == *defaultRoute; });
        if (listed != devices->end()) {
            return DeviceChoice{*defaultRoute, "the device of the default IPv4 route", FirstIPv4(*listed)};
        }
    }
    for (const CaptureDevice& device : *devices) {
        if (!device.up || device.loopback) continue;
        const bool ipv4 = std::any_of(device.addresses.begin(), device.addresses.end(),
                                      [](const DeviceAddress& address) { return address.address.IsV4(); });
        if (ipv4) {
            return DeviceChoice{device.name,
                                defaultRoute ? "the first device that is up with an IPv4 address (the "
                                               "default route's device is not listed for capture)"
                                             : "the first device that is up with an IPv4 address (no "
                                               "default IPv4 route)",
                                FirstIPv4(device)};
        }
    }
    return Fail("no device carries the default IPv4 route, and none is up with an IPv4 address");
}

}  // namespace vorn
