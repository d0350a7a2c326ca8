#pragma once
// The capture's own line at every interval and at the stop.
#include <cstdint>
#include <memory>

#include "capture-agent/pcap.h"
#include "netflowlib/entry.h"
#include "vornlogger/VornLogger.h"

namespace vorn {

// One INFO line per device after each interval's lines, and one at the stop: what libpcap received and
// what the kernel and the interface dropped, the frames that did not decode, the packets that became
// entries, the entries the rules dropped (each as the difference since the last line), and the
// connections in the interval's map. The first kernel drop of the run is also logged as a warning.
class CaptureReport {
public:
    CaptureReport(std::shared_ptr<VornLogger> logger, std::shared_ptr<PcapContext> capture,
                  std::shared_ptr<const EntryContext> entries);

    // For the analyzer's interval end (one caller at a time).
    void Log(std::uint64_t connections, bool final);

private:
    std::shared_ptr<VornLogger> logger_;
    std::shared_ptr<PcapContext> capture_;
    std::shared_ptr<const EntryContext> entries_;
    CaptureCounts logged_;  // the counts at the last line
    std::uint64_t entriesLogged_ = 0;
    std::uint64_t droppedByRulesLogged_ = 0;
    bool kernelDropsWarned_ = false;
};

}  // namespace vorn
