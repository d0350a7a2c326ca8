// libFuzzer target for the packet decoder: the first byte picks the link type, the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture-agent/capture/packet_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int kLinks[] = {vorn::kLinkEthernet, vorn::kLinkNull,     vorn::kLinkLoop,
                                 vorn::kLinkRaw,      vorn::kLinkLinuxSll, vorn::kLinkLinuxSll2,
                                 vorn::kLinkIPv4,     vorn::kLinkIPv6,     vorn::kLinkRawFile};
    if (size == 0) return 0;
    int link = kLinks[data[0] % (sizeof kLinks / sizeof kLinks[0])];
    // A copy of exactly the frame's length, so that any read past its end is caught.
    std::vector<std::uint8_t> frame(data + 1, data + size);
    vorn::DecodedPacket packet = vorn::DecodePacket(link, frame.data(), frame.size());
    if (packet.error() != nullptr && std::strlen(packet.error()) == 0) __builtin_trap();
    return 0;
}
