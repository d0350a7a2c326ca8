#pragma once
// The capture context: built at start-up, it starts and stops the sniffer of the configured device and
// sums what every sniffer it started has counted. The sniffer (sniffer.h), the packet source
// (packet_source.h), the capture handle (pcap_handle.h) and the device listing (device_listing.h) are
// its parts.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture-agent/capture/capture_counts.h"
#include "capture-agent/capture/capture_filters.h"
#include "capture-agent/capture/pcap_library.h"
#include "capture-agent/capture/sniffer.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/settings.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/clock.h"

namespace vorn {

// The capture of the agent: starts and stops the sniffer of the configured device. It owns every sniffer
// it started, stopped ones included, and ends and joins their threads when it is destroyed. The logger,
// settings, filters and entries queue must outlive it.
class PcapContext {
public:
    // `clock` and `library` as for Sniffer.
    PcapContext(VornLogger& logger, Clock& clock, const Settings& settings, SnifferConfig config,
                const CaptureFilters& filters, EntryQueue& entries, PcapLibrary* library = nullptr);
    ~PcapContext();
    PcapContext(const PcapContext&) = delete;
    PcapContext& operator=(const PcapContext&) = delete;

    void StartPcap();
    void StopPcap();
    // At every interval switch: without a configured device, the capture follows the default IPv4 route's
    // device when it has changed (see Sniffer::FollowDefaultRoute).
    void FollowDefaultRoute();
    // Ends every sniffer's thread now and joins it (see Sniffer::Shutdown); idempotent.
    void Shutdown();

    // How long frames that have reached the device may take to reach the sniffer: libpcap hands them
    // over at the latest when the read time-out ends (at most a second is waited for).
    [[nodiscard]] std::chrono::milliseconds CatchUpTime() const {
        constexpr int kLongestWaitMs = 1000;  // a longer read time-out is not waited out at a stop
        constexpr int kHandOverMs = 100;      // the hand-over from libpcap to the sniffer and its queue
        return std::chrono::milliseconds(std::min(ReadTimeoutMilliseconds(config_.sniffTimeout), kLongestWaitMs) +
                                         kHandOverMs);
    }
    // The running sniffers (one after StartPcap, none after StopPcap).
    const std::vector<std::unique_ptr<Sniffer>>& sniffers() const { return sniffers_; }
    // The counts of the configured device over the run, every sniffer started for it summed; callable
    // from any thread. `label` is the device as log lines name it ("ip-device").
    [[nodiscard]] CaptureCounts Counts(std::string* label = nullptr);

private:
    void stopPcap();
    std::unique_ptr<Sniffer> startSniffer(const std::string& device);

    VornLogger& logger_;
    Clock& clock_;
    const Settings& settings_;
    const SnifferConfig config_;
    const CaptureFilters& filters_;
    EntryQueue& entries_;
    PcapLibrary* library_;
    std::mutex sniffersMutex_;  // guards the four below against Counts from another thread
    std::vector<std::unique_ptr<Sniffer>> sniffers_;
    std::vector<std::unique_ptr<Sniffer>> stopped_;  // signalled to stop; each thread ends with a frame
    CaptureCounts joinedCounts_;                     // of the sniffers joined and let go
    std::string label_;                              // of the last sniffer started
};

std::unique_ptr<PcapContext> InitPcap(VornLogger& logger, Clock& clock, const Settings& settings, SnifferConfig config,
                                      const CaptureFilters& filters, EntryQueue& entries,
                                      PcapLibrary* library = nullptr);

}  // namespace vorn
