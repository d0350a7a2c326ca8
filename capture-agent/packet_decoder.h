#pragma once
// Decodes a captured frame from its link layer down to the transport header, in place: it reads the
// captured bytes without copying them, checks every length before it reads, and records a malformed or
// truncated header as the packet's error instead of failing. The result is a small fixed-size value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn {

// Link types, as libpcap's datalink reports them.
enum LinkType : int {
    kLinkNull = 0,  // BSD loopback: a 4-byte address family in host order
    kLinkEthernet = 1,
    kLinkRaw = 12,  // raw IP
    kLinkRawOpenBSD = 14,
    kLinkRawFile = 101,
    kLinkLoop = 108,      // OpenBSD loopback: the family in network order
    kLinkLinuxSll = 113,  // Linux cooked capture v1 (the "any" device)
    kLinkIPv4 = 228,
    kLinkIPv6 = 229,
    kLinkLinuxSll2 = 276,  // Linux cooked capture v2
};

struct DecodedPacket {
    enum Layer : std::uint8_t { kIPv4 = 1, kIPv6 = 2, kTCP = 4, kUDP = 8, kARP = 16, kFragment = 32 };

    std::uint8_t layers = 0;      // which headers were found (the first of each kind)
    std::uint8_t ipProtocol = 0;  // protocol number of the first IPv4 header
    std::array<std::uint8_t, 4> srcIP{};
    std::array<std::uint8_t, 4> dstIP{};
    std::uint16_t tcpSrcPort = 0, tcpDstPort = 0;
    std::uint16_t udpSrcPort = 0, udpDstPort = 0;
    const char* error = nullptr;  // why decoding failed; none when it did not

    bool has(Layer layer) const { return (layers & layer) != 0; }
};

DecodedPacket DecodePacket(int linkType, const std::uint8_t* data, std::size_t length);
// The same, written into `packet` in place: the reader's form, which spares a copy of a value just
// written in small pieces.
void DecodePacket(int linkType, const std::uint8_t* data, std::size_t length, DecodedPacket& packet);

// The name of an IP protocol number: "TCP" for 6, "UDP" for 17.
std::string IPProtocolName(std::uint8_t protocol);

}  // namespace vorn
