#pragma once
// The capture: the context built at start-up, the sniffer that opens the device and runs one thread
// reading decoded packets, the packet handler with the capture filters, and the device listing.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture-agent/packet_decoder.h"
#include "capture-agent/pcap_library.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/machine_int.h"
#include "netflowlib/number_list.h"
#include "netflowlib/settings.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/address_list.h"
#include "vornutility/bounded_queue.h"
#include "vornutility/error.h"
#include "vornutility/single_writer_count.h"
#include "vornutility/spsc_queue.h"

namespace vorn {

// The capture filters of one protocol. For each kind (ports, addresses) a packet passes when both lists
// are empty, or when its source is on the source list or its destination on the destination list.
struct ProtocolFilter {
    NumberList sourcePorts;
    NumberList destinationPorts;
    AddressList sourceAddresses;
    AddressList destinationAddresses;
};

// The four capture port lists and four capture address lists, built at start-up and only read afterwards.
struct CaptureFilters {
    ProtocolFilter tcp;
    ProtocolFilter udp;
};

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
    // Read errors are logged through `logger` (when given) as on device `label`: the first of a run with
    // its text, and how many there were once the run ends.
    explicit PacketSource(const PcapHandle& handle, VornLogger* logger = nullptr, std::string label = {});
    ~PacketSource() { Stop(); }
    PacketSource(const PacketSource&) = delete;
    PacketSource& operator=(const PacketSource&) = delete;

    // The next decoded packet, waiting as long as needed; false once the source has ended.
    [[nodiscard]] bool Next(DecodedPacket& packet);
    // Ends the reader (a read under way returns first); the queue then ends.
    void Stop();
    // True when the reader ended because reads kept failing (kFailingReadsEnd), as when the device is gone.
    [[nodiscard]] bool Failed() const { return failed_.load(std::memory_order_acquire); }

    // How long reads may fail without a success before the source gives up on the handle.
    static constexpr std::chrono::seconds kFailingReadsEnd{3};

private:
    void readerLoop();
    void readError(int& errorsInRow, std::chrono::steady_clock::time_point& firstError);

    PcapLibrary* library_;
    pcap_handle* handle_;
    int linkType_;
    SpscQueue<DecodedPacket> queue_{1000};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> readerDone_{false};  // set once the reader has queued its last packet
    std::atomic<bool> failed_{false};
    VornLogger* logger_;
    std::string label_;
    std::thread reader_;
};

// The read time-out in milliseconds for a "sniff-timeout" counted in nanoseconds.
[[nodiscard]] int ReadTimeoutMilliseconds(MachineInt sniffTimeout);

// What a capture device has seen since its sniffer started: libpcap's counters (summed over every handle
// the sniffer opened, see PcapCounters) and the frames that did not decode.
struct CaptureCounts {
    std::uint64_t received = 0;
    std::uint64_t kernelDrops = 0;
    std::uint64_t interfaceDrops = 0;
    std::uint64_t decodeErrors = 0;

    CaptureCounts& operator+=(const CaptureCounts& other);
    CaptureCounts operator-(const CaptureCounts& other) const;
};

// What a sniffer opens and how: set at start-up from the settings. `ip` is filled in per sniffer, when it
// starts, with the host's external address (it only labels log lines).
struct SnifferConfig {
    std::string device;
    std::string ip;
    bool promiscuousMode = false;
    MachineInt sniffTimeout = 0;
    MachineInt snapLen = 0;
    MachineInt bufferSize = 0;  // the capture buffer in bytes; 0: libpcap's own default
    bool ignoreTCP = false;
    bool ignoreUDP = false;
    bool logDecodeErrors = false;
};

// One capture device read by one thread. A stop signal takes effect with the next frame; the owner's
// Shutdown ends the thread at once and joins it.
class Sniffer {
public:
    // `library` is the capture library to open the device with; null means the system's (Pcap()).
    Sniffer(std::shared_ptr<VornLogger> logger, SnifferConfig config, std::shared_ptr<const CaptureFilters> filters,
            std::shared_ptr<const Settings> settings, std::shared_ptr<EntryQueue> entries,
            PcapLibrary* library = nullptr);
    ~Sniffer();
    Sniffer(const Sniffer&) = delete;
    Sniffer& operator=(const Sniffer&) = delete;

    // Starts the sniffer thread.
    void Start();
    // Signals the thread to end with the next frame (or at once while it waits to open the device again),
    // and returns at once.
    void stopSniffer();
    // Ends the thread now (an open capture is broken off, a full entries queue no longer waited on) and
    // joins it. For the owner's teardown; idempotent.
    void Shutdown();

    void sniff();
    [[nodiscard]] Result<PcapHandle> openPcap(const std::string& device);
    void closePcap();
    std::unique_ptr<PacketSource> getPacketSource();
    void handlePacket(const DecodedPacket& packet);

    // Waits until the sniffer thread has ended; false on time-out.
    [[nodiscard]] bool WaitEnded(std::chrono::milliseconds timeout);
    [[nodiscard]] bool Ended();
    const SnifferConfig& config() const { return config_; }
    // The counts so far; callable from any thread (libpcap's are read from the open handle, if any).
    [[nodiscard]] CaptureCounts Counts();

    static constexpr int kDecodeErrorLinesPerSecond = 10;

    // Opening the device again after a failure waits 1 s, doubling up to this.
    static constexpr std::chrono::seconds kLongestBackOff{30};

private:
    void run();  // the thread body: sniff, then mark the end
    // Captures from an open handle until the source ends; true when it ended by a stop.
    bool capture();
    // Waits `delay` unless a stop or the shutdown comes first (then true, the stop logged).
    bool stopDuring(std::chrono::milliseconds delay);
    void logDecodeError(const char* error);
    // Adds what libpcap counted on handle_ since the last look to pcapCounts_; handleMutex_ is held.
    void takePcapCounters();
    void reportSuppressedDecodeErrors();

    std::shared_ptr<VornLogger> logger_;
    BoundedQueue<bool> stopChan_{1};
    SnifferConfig config_;
    std::shared_ptr<const CaptureFilters> filters_;
    std::shared_ptr<const Settings> settings_;
    std::shared_ptr<EntryQueue> entries_;
    PcapLibrary* library_;
    std::atomic<bool> shuttingDown_{false};
    std::mutex waitMutex_;  // for waits between opening attempts
    std::condition_variable waitWake_;
    bool stopPending_ = false;  // guarded by waitMutex_
    // Decode-error lines of the current second (sniffer thread only).
    std::chrono::steady_clock::time_point decodeErrorSecond_{};
    int decodeErrorsLogged_ = 0;
    std::uint64_t decodeErrorsSuppressed_ = 0;
    SingleWriterCount decodeErrors_;  // added to by the sniffer thread alone

    std::mutex handleMutex_;  // guards handle_ and source_ against Shutdown breaking a read from another thread
    PcapHandle handle_;
    std::unique_ptr<PacketSource> source_;
    PcapCounters pcapSeen_;     // handle_'s counters at the last look (guarded by handleMutex_)
    CaptureCounts pcapCounts_;  // libpcap's part of the counts (guarded by handleMutex_)

    std::mutex endMutex_;
    std::condition_variable endChanged_;
    bool ended_ = false;
    std::thread thread_;
};

// The capture of the agent: starts and stops the sniffer of the configured device. It owns every sniffer
// it started, stopped ones included, and ends and joins their threads when it is destroyed.
class PcapContext {
public:
    // `library` as for Sniffer.
    PcapContext(std::shared_ptr<VornLogger> logger, std::shared_ptr<const Settings> settings, SnifferConfig config,
                std::shared_ptr<const CaptureFilters> filters, std::shared_ptr<EntryQueue> entries,
                PcapLibrary* library = nullptr);
    ~PcapContext();
    PcapContext(const PcapContext&) = delete;
    PcapContext& operator=(const PcapContext&) = delete;

    void StartPcap();
    void StopPcap();
    // Ends every sniffer's thread now and joins it (see Sniffer::Shutdown). For the owner's teardown.
    void Shutdown();

    // How long frames that have reached the device may take to reach the sniffer: libpcap hands them
    // over at the latest when the read time-out ends (at most a second is waited for).
    [[nodiscard]] std::chrono::milliseconds CatchUpTime() const {
        return std::chrono::milliseconds(std::min(ReadTimeoutMilliseconds(config_.sniffTimeout), 1000) + 100);
    }
    const std::vector<std::shared_ptr<Sniffer>>& sniffers() const { return sniffers_; }
    // The counts of the configured device over the run, every sniffer started for it summed; callable
    // from any thread. `label` is the device as log lines name it ("ip-device").
    [[nodiscard]] CaptureCounts Counts(std::string* label = nullptr);

private:
    void stopPcap();
    std::shared_ptr<Sniffer> startSniffer(const std::string& device);

    std::shared_ptr<VornLogger> logger_;
    std::shared_ptr<const Settings> settings_;
    SnifferConfig config_;
    std::shared_ptr<const CaptureFilters> filters_;
    std::shared_ptr<EntryQueue> entries_;
    PcapLibrary* library_;
    std::mutex sniffersMutex_;  // guards the three below against Counts from another thread
    std::vector<std::shared_ptr<Sniffer>> sniffers_;
    std::vector<std::shared_ptr<Sniffer>> stopped_;  // signalled to stop; each thread ends with a frame
    CaptureCounts joinedCounts_;                     // of the sniffers joined and let go
    std::string label_;                              // of the last sniffer started
};

std::shared_ptr<PcapContext> InitPcap(const std::shared_ptr<VornLogger>& logger,
                                      std::shared_ptr<const Settings> settings, SnifferConfig config,
                                      std::shared_ptr<const CaptureFilters> filters,
                                      std::shared_ptr<EntryQueue> entries);

// The device listing of the "list-devices" flag, as printed on standard output.
[[nodiscard]] Result<std::string> DeviceListing();

}  // namespace vorn
