#pragma once
// The part of libpcap the agent uses, behind one interface: the Linux build links the system libpcap,
// the Windows build loads "wpcap.dll" at first use. No pcap header reaches the rest of the program.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vornutility/error.h"
#include "vornutility/ip_address.h"

namespace vorn {

struct pcap_handle;  // libpcap's pcap_t, opaque here

struct DeviceAddress {
    IPAddress address;
    IPAddress netmask;
};

struct CaptureDevice {
    std::string name;
    std::string description;
    std::vector<DeviceAddress> addresses;  // IPv4 and IPv6 addresses that carry a netmask
    bool loopback = false;
    bool up = true;
};

// The device flags of pcap_findalldevs.
inline constexpr std::uint32_t kPcapDeviceLoopback = 0x1;  // PCAP_IF_LOOPBACK
inline constexpr std::uint32_t kPcapDeviceUp = 0x2;        // PCAP_IF_UP

// The devices of pcap_findalldevs's list, whose first entry is `first`. Both platforms' lists have the
// same shape (name, description, flags, and addresses with netmasks, each linked by `next`); only how an
// address is read differs, which `readAddress` (a socket address pointer to an optional IPAddress) does.
template <typename Interface, typename ReadAddress>
std::vector<CaptureDevice> CaptureDevicesOf(const Interface* first, ReadAddress readAddress) {
    std::vector<CaptureDevice> devices;
    for (const Interface* d = first; d != nullptr; d = d->next) {
        CaptureDevice device{d->name ? d->name : "",
                             d->description ? d->description : "",
                             {},
                             (d->flags & kPcapDeviceLoopback) != 0,
                             (d->flags & kPcapDeviceUp) != 0};
        for (const auto* a = d->addresses; a != nullptr; a = a->next) {
            auto address = readAddress(a->addr);
            auto netmask = readAddress(a->netmask);
            if (address && netmask) device.addresses.push_back({*address, *netmask});
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

// libpcap's counters of a capture handle since it was activated (pcap_stats). They are 32 bits wide and
// wrap. `received` counts every frame that reached the capture; on Linux and with Npcap the frames in
// `kernelDrops` are among them.
struct PcapCounters {
    std::uint32_t received = 0;
    std::uint32_t kernelDrops = 0;
    std::uint32_t interfaceDrops = 0;
};

// Results of next_ex, as libpcap gives them.
enum : int { kPcapPacket = 1, kPcapTimeout = 0, kPcapError = -1, kPcapEnd = -2 };

// What dispatch hands each frame to; `data` and `captured` describe the frame during the call only.
using FrameSink = void (*)(void* context, const std::uint8_t* data, std::uint32_t captured);

// Results of activate, as libpcap gives them (PCAP_WARNING..., PCAP_ERROR_...).
enum : int {
    kPcapActivated = 0,
    kPcapWarning = 1,
    kPcapWarningPromiscNotSupported = 2,
    kPcapErrorActivated = -4,
    kPcapErrorNoSuchDevice = -5,
    kPcapErrorPermissionDenied = -8,
    kPcapErrorInterfaceNotUp = -9,
};

class PcapLibrary {
public:
    virtual ~PcapLibrary() = default;
    virtual pcap_handle* create(const char* device, std::string& error) = 0;
    virtual pcap_handle* open_offline(const char* path, std::string& error) = 0;
    virtual int set_timeout(pcap_handle* handle, int milliseconds) = 0;
    virtual int set_promisc(pcap_handle* handle, int on) = 0;
    virtual int set_snaplen(pcap_handle* handle, int length) = 0;
    virtual int set_tstamp_precision_nano(pcap_handle* handle) = 0;
    // Frames are handed over as they arrive, not when a buffer block fills.
    virtual int set_immediate_mode(pcap_handle* handle, int on) = 0;
    virtual int set_buffer_size(pcap_handle* handle, int bytes) = 0;
    virtual int activate(pcap_handle* handle) = 0;
    virtual std::string geterr(pcap_handle* handle) = 0;
    virtual std::string statustostr(int status) = 0;
    virtual int datalink(pcap_handle* handle) = 0;
    // Reads the next frame; on kPcapPacket `data` and `captured` describe it until the next call.
    virtual int next_ex(pcap_handle* handle, const std::uint8_t** data, std::uint32_t* captured) = 0;
    // Reads the frames that are ready, up to `max`, and hands each to `sink`: from a device, what one read
    // of the capture buffer gives (waiting up to the read time-out for the first); from a file, the next
    // `max` frames. It never waits for more frames once it has one. Returns how many (at least 1), or
    // kPcapTimeout, kPcapError or kPcapEnd as next_ex does. Frames handed over before an error or the end
    // count as handed over. (The Windows build hands over one frame a call.)
    virtual int dispatch(pcap_handle* handle, int max, FrameSink sink, void* context) = 0;
    virtual void breakloop(pcap_handle* handle) = 0;
    // The handle's counters; non-zero when the library cannot give them (a file, a device gone).
    virtual int stats(pcap_handle* handle, PcapCounters& counters) = 0;
    virtual void close(pcap_handle* handle) = 0;
    [[nodiscard]] virtual Result<std::vector<CaptureDevice>> findalldevs() = 0;
};

// The capture library, loaded on first use; the error says why it cannot be had
// ("couldn't load wpcap.dll" on Windows).
[[nodiscard]] Result<PcapLibrary*> Pcap();

}  // namespace vorn
