#include "capture-agent/capture/capture_report.h"

#include <cstdint>
#include <string>

#include "capture-agent/capture/capture_counts.h"
#include "capture-agent/capture/pcap.h"
#include "netflowlib/entry.h"
#include "vornlogger/VornLogger.h"

namespace vorn {

void CaptureReport::Log(std::uint64_t connections, bool final) {
    std::string device;
    const CaptureCounts counts = capture_.Counts(&device);
    const CaptureCounts change = counts - logged_;
    const std::uint64_t entries = entries_.EntriesTaken();
    const std::uint64_t droppedByRules = entries_.DroppedByRules();
    logger_.Infof(
        "Capture on device %s %s: %d packets received, %d dropped by the kernel, %d dropped by the interface, "
        "%d decode errors, %d entries, %d entries dropped by the entry rules, %d connections",
        device, std::string(final ? "at stop" : "this interval"), change.received, change.kernelDrops,
        change.interfaceDrops, change.decodeErrors, entries - entriesLogged_, droppedByRules - droppedByRulesLogged_,
        connections);
    if (change.kernelDrops != 0 && !kernelDropsWarned_) {
        kernelDropsWarned_ = true;
        logger_.Warningf(
            "The kernel dropped %d packets on device %s: the capture buffer (\"buffer-size\" in the \"pcap\" "
            "section) filled faster than it was read",
            change.kernelDrops, device);
    }
    logged_ = counts;
    entriesLogged_ = entries;
    droppedByRulesLogged_ = droppedByRules;
}

}  // namespace vorn
