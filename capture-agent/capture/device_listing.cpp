#include "capture-agent/capture/device_listing.h"

#include <cstdint>
#include <expected>
#include <string>

#include "capture-agent/capture/pcap_library.h"
#include "vornutility/error.h"
#include "vornutility/ip_address.h"

namespace vorn {

Result<std::string> DeviceListing() {
    auto library = Pcap();
    if (!library) return std::unexpected(library.error());
    auto devices = (*library)->findalldevs();
    if (!devices) return std::unexpected(devices.error());
    std::string out = "\nDevices found:\n";
    for (const auto& device : *devices) {
        out += "\nName:  " + device.name + "\n";
        out += "Description:  " + device.description + "\n";
        out += "Devices addresses: \n";
        for (const auto& address : device.addresses) {
            out += "- IP address:  " + AddressText(address.address) + "\n";
            static constexpr char kHex[] = "0123456789abcdef";
            std::string mask;
            for (std::uint8_t byte : address.netmask.bytes()) {
                mask += kHex[byte >> 4];
                mask += kHex[byte & 15];
            }
            out += "- Subnet mask:  " + mask + "\n";
        }
    }
    out += "Complete\n";
    return out;
}

}  // namespace vorn
