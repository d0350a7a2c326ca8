#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture-agent/capture/pcap_library.h"
#include "vornutility/error.h"
#include "vornutility/ip_address.h"

namespace vorn {
namespace {

pcap_t* Native(pcap_handle* handle) { return reinterpret_cast<pcap_t*>(handle); }
pcap_handle* Ours(pcap_t* handle) { return reinterpret_cast<pcap_handle*>(handle); }

std::optional<IPAddress> FromSockaddr(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return IPAddress::V4(ntohl(in->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
        return IPAddress::V6(bytes);
    }
    return std::nullopt;
}

// The sink of a dispatch call, passed through libpcap's user pointer.
struct Dispatch {
    FrameSink sink;
    void* context;
    static void OnFrame(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
        auto* call = reinterpret_cast<Dispatch*>(user);
        call->sink(call->context, bytes, header->caplen);
    }
};

class SystemPcap final : public PcapLibrary {
public:
    pcap_handle* create(const char* device, std::string& error) override {
        char buffer[PCAP_ERRBUF_SIZE] = {};
        pcap_t* handle = pcap_create(device, buffer);
        if (handle == nullptr) error = buffer;
        return Ours(handle);
    }
    pcap_handle* open_offline(const char* path, std::string& error) override {
        char buffer[PCAP_ERRBUF_SIZE] = {};
        pcap_t* handle = pcap_open_offline(path, buffer);
        if (handle == nullptr) error = buffer;
        return Ours(handle);
    }
    int set_timeout(pcap_handle* h, int ms) override { return pcap_set_timeout(Native(h), ms); }
    int set_promisc(pcap_handle* h, int on) override { return pcap_set_promisc(Native(h), on); }
    int set_snaplen(pcap_handle* h, int length) override { return pcap_set_snaplen(Native(h), length); }
    int set_immediate_mode(pcap_handle* h, int on) override { return pcap_set_immediate_mode(Native(h), on); }
    int set_buffer_size(pcap_handle* h, int bytes) override { return pcap_set_buffer_size(Native(h), bytes); }
    int set_tstamp_precision_nano(pcap_handle* h) override {
        return pcap_set_tstamp_precision(Native(h), PCAP_TSTAMP_PRECISION_NANO);
    }
    int activate(pcap_handle* h) override { return pcap_activate(Native(h)); }
    std::string geterr(pcap_handle* h) override { return pcap_geterr(Native(h)); }
    std::string statustostr(int status) override { return pcap_statustostr(status); }
    int datalink(pcap_handle* h) override { return pcap_datalink(Native(h)); }
    int next_ex(pcap_handle* h, const std::uint8_t** data, std::uint32_t* captured) override {
        pcap_pkthdr* header = nullptr;
        const u_char* bytes = nullptr;
        int result = pcap_next_ex(Native(h), &header, &bytes);
        if (result == 1) {
            *data = bytes;
            *captured = header->caplen;
        }
        return result;
    }
    int dispatch(pcap_handle* h, int max, FrameSink sink, void* context) override {
        Dispatch call{sink, context};
        int result = pcap_dispatch(Native(h), max, &Dispatch::OnFrame, reinterpret_cast<u_char*>(&call));
        // A file gives 0 frames only at its end; a device when the read time-out passed without any.
        if (result == 0 && pcap_file(Native(h)) != nullptr) return kPcapEnd;
        return result == PCAP_ERROR_BREAK ? kPcapEnd : result;
    }
    void breakloop(pcap_handle* h) override { pcap_breakloop(Native(h)); }
    int stats(pcap_handle* h, PcapCounters& counters) override {
        pcap_stat raw{};
        if (int status = pcap_stats(Native(h), &raw); status != 0) return status;
        counters = {raw.ps_recv, raw.ps_drop, raw.ps_ifdrop};
        return 0;
    }
    void close(pcap_handle* h) override { pcap_close(Native(h)); }
    Result<std::vector<CaptureDevice>> findalldevs() override {
        char buffer[PCAP_ERRBUF_SIZE] = {};
        pcap_if_t* all = nullptr;
        if (pcap_findalldevs(&all, buffer) != 0) return Fail(buffer);
        auto devices = CaptureDevicesOf(all, FromSockaddr);
        pcap_freealldevs(all);
        return devices;
    }
};

}  // namespace

Result<PcapLibrary*> Pcap() {
    static SystemPcap library;
    return &library;
}

}  // namespace vorn
