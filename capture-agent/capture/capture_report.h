#pragma once
// The capture's own line at every interval and at the stop.
#include <cstdint>

#include "capture-agent/capture/capture_counts.h"
#include "capture-agent/capture/pcap.h"
#include "netflowlib/entry.h"
#include "vornlogger/VornLogger.h"

namespace vorn {

// One INFO line per device after each interval's lines, and one at the stop: what libpcap received and
// what the kernel and the interface dropped, the frames that did not decode, the packets that became
// entries, the entries the rules dropped (each as the difference since the last line), and the
// connections in the interval's map. The first kernel drop of the run is also logged as a warning.
class CaptureReport {
public:
    // The logger, capture and entry context must outlive the report.
    CaptureReport(VornLogger& logger, PcapContext& capture, const EntryContext& entries)
        : logger_(logger), capture_(capture), entries_(entries) {}

    // For the analyzer's interval end (one caller at a time).
    void Log(std::uint64_t connections, bool final);

private:
    VornLogger& logger_;
    PcapContext& capture_;
    const EntryContext& entries_;
    CaptureCounts logged_;  // the counts at the last line
    std::uint64_t entriesLogged_ = 0;
    std::uint64_t droppedByRulesLogged_ = 0;
    bool kernelDropsWarned_ = false;
};

}  // namespace vorn
