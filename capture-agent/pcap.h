#pragma once
// The capture: the context built at start-up, the sniffer that opens the device and runs one thread
// reading decoded packets, the packet handler with the capture filters, and the device listing.
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../netflowlib/entry_queue.h"
#include "../netflowlib/settings.h"
#include "../netflowlib/utilities.h"
#include "../vornlogger/VornLogger.h"
#include "../vornutility/bounded_queue.h"
#include "../vornutility/spsc_queue.h"
#include "packet_decoder.h"
#include "pcap_library.h"

namespace vorn {

// Slots: 0 source TCP ports, 1 destination TCP ports, 2 source UDP ports, 3 destination UDP ports.
using PortLists = std::array<std::shared_ptr<NumberList>, 4>;
// Slots: 0 source TCP addresses, 1 source UDP addresses, 2 destination TCP addresses, 3 destination UDP.
using IPLists = std::array<std::shared_ptr<AddressList>, 4>;

// An activated (or offline) capture handle; closes it on destruction. Move-only.
class PcapHandle {
public:
    PcapHandle() = default;
    PcapHandle(PcapLibrary* library, pcap_handle* handle) : library_(library), handle_(handle) {}
    PcapHandle(PcapHandle&& other) noexcept { *this = std::move(other); }
    PcapHandle& operator=(PcapHandle&& other) noexcept;
    PcapHandle(const PcapHandle&) = delete;
    PcapHandle& operator=(const PcapHandle&) = delete;
    ~PcapHandle() { reset(); }

    void reset();
    pcap_handle* get() const { return handle_; }
    PcapLibrary* library() const { return library_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    PcapLibrary* library_ = nullptr;
    pcap_handle* handle_ = nullptr;
};

// Frames from a capture handle, decoded by one reader thread into a queue of 1000 packets. The reader
// retries failed reads and ends at the end of data or when the source is stopped.
class PacketSource {
public:
    explicit PacketSource(const PcapHandle& handle);
    ~PacketSource() { Stop(); }
    PacketSource(const PacketSource&) = delete;
    PacketSource& operator=(const PacketSource&) = delete;

    // The next decoded packet, waiting as long as needed; false once the source has ended.
    bool Next(DecodedPacket& packet);
    // Ends the reader (a read under way returns first); the queue then ends.
    void Stop();

private:
    void readerLoop();

    PcapLibrary* library_;
    pcap_handle* handle_;
    int linkType_;
    SpscQueue<DecodedPacket> queue_{1000};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> readerDone_{false};  // set once the reader has queued its last packet
    std::thread reader_;
};

// The read time-out in milliseconds for a "sniff-timeout" counted in nanoseconds.
int ReadTimeoutMilliseconds(MachineInt sniffTimeout);

struct SnifferConfig {
    std::string device;
    std::string ip;
    bool promiscuousMode = false;
    MachineInt sniffTimeout = 0;
    MachineInt snapLen = 0;
    bool ignoreTCP = false;
    bool ignoreUDP = false;
    bool logDecodeErrors = false;
};

class Sniffer : public std::enable_shared_from_this<Sniffer> {
public:
    Sniffer(std::shared_ptr<VornLogger> logger, SnifferConfig config, std::shared_ptr<const PortLists> portLists,
            std::shared_ptr<const IPLists> ipLists, std::shared_ptr<const Settings> settings,
            std::shared_ptr<EntryQueue> entries);

    void stopSniffer();
    void sniff();
    Result<PcapHandle> openPcap(const std::string& device);
    void closePcap();
    std::unique_ptr<PacketSource> getPacketSource();
    void handlePacket(const DecodedPacket& packet);

    // Waits until the sniffer thread has ended (for tests and orderly shutdown); false on time-out.
    bool WaitEnded(std::chrono::milliseconds timeout);
    const SnifferConfig& config() const { return config_; }

private:
    friend class PcapContext;
    void run();  // the thread body: sniff, then mark the end

    std::shared_ptr<VornLogger> logger_;
    BoundedQueue<bool> stopChan_{1};
    SnifferConfig config_;
    std::shared_ptr<const PortLists> portLists_;
    std::shared_ptr<const IPLists> ipLists_;
    std::shared_ptr<const Settings> settings_;
    std::shared_ptr<EntryQueue> entries_;
    PcapHandle handle_;
    std::unique_ptr<PacketSource> source_;

    std::mutex endMutex_;
    std::condition_variable endChanged_;
    bool ended_ = false;
};

class PcapContext {
public:
    PcapContext(std::shared_ptr<VornLogger> logger, std::shared_ptr<const Settings> settings, std::string pcapDevice,
                bool promiscuousMode, MachineInt sniffTimeout, MachineInt snapLen, bool logDecodeErrors,
                std::shared_ptr<const PortLists> portLists, std::shared_ptr<const IPLists> ipLists,
                std::shared_ptr<EntryQueue> entries);

    void StartPcap();
    void StopPcap();
    const std::vector<std::shared_ptr<Sniffer>>& sniffers() const { return sniffers_; }

private:
    void stopPcap();
    std::shared_ptr<Sniffer> startSniffer(const std::string& device);

    std::shared_ptr<VornLogger> logger_;
    std::shared_ptr<const Settings> settings_;
    std::vector<std::shared_ptr<Sniffer>> sniffers_;
    std::string pcapDevice_;
    bool promiscuousMode_;
    MachineInt sniffTimeout_;
    MachineInt snapLen_;
    bool logDecodeErrors_;
    std::shared_ptr<const PortLists> portLists_;
    std::shared_ptr<const IPLists> ipLists_;
    std::shared_ptr<EntryQueue> entries_;
};

std::shared_ptr<PcapContext> InitPcap(std::shared_ptr<VornLogger> logger, std::shared_ptr<const Settings> settings,
                                      std::string pcapDevice, bool promiscuousMode, MachineInt sniffTimeout,
                                      MachineInt snapLen, bool logDecodeErrors,
                                      std::shared_ptr<const PortLists> portLists,
                                      std::shared_ptr<const IPLists> ipLists, std::shared_ptr<EntryQueue> entries);

// The device listing of the "list-devices" flag, as printed on standard output.
Result<std::string> DeviceListing();

}  // namespace vorn
