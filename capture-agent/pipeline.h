#pragma once
// The pieces of the normal run, owned in the order start-up builds them, and the wind-down at a stop.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "capture-agent/capture_filters.h"
#include "capture-agent/capture_report.h"
#include "capture-agent/pcap.h"
#include "netflowlib/analyzer.h"
#include "netflowlib/connection-cache.h"
#include "netflowlib/entry.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/flow_delivery.h"
#include "netflowlib/settings.h"

namespace vorn {

// Start-up fills the members in declaration order and hands each piece references to the ones before it,
// so each is owned here alone. The pipeline also owns the entry-processor thread.
//
// A stop runs WindDown, and then the process ends (see EndProcess): the destructor does not run in the
// agent. It exists for tests, which build a pipeline of some of the pieces and let it go: it ends the
// capture and the entry processor, then destroys the pieces in reverse order (the cache joins its ticker).
class Pipeline {
public:
    Pipeline() = default;
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    std::unique_ptr<SettingsContext> settings;
    std::unique_ptr<FlowDelivery> delivery;
    std::unique_ptr<AnalyzerContext> analyzer;
    std::unique_ptr<ConnectionCache> cache;  // its ticker runs from its creation on
    std::unique_ptr<EntryQueue> entries;
    std::unique_ptr<EntryContext> entryContext;
    std::unique_ptr<CaptureFilters> filters;
    std::unique_ptr<PcapContext> capture;
    std::unique_ptr<CaptureReport> report;  // hung on the analyzer's interval end

    // Starts the entry processor (on the first call: the entries queue has one consumer) and the capture.
    void StartCapture();

    // The stop: the capture catches up and stops, every queued entry reaches the cache, the cache makes
    // its last switch, and the last interval is analysed and sent on the calling thread (what the
    // appliance does not take goes to the spool), ending with the stop's lines.
    void WindDown();

    // What ending the process now would lose, for the line of a second stop request: the records held in
    // memory only and, before the last interval is analysed, its connections and the queued entries.
    // Callable from any thread.
    [[nodiscard]] std::string Abandoned() const;

private:
    // Ends the sniffers at once, then lets the entry processor take every queued entry and joins it.
    void endCaptureAndDrain();

    std::thread entryProcessor_;
    std::atomic<bool> lastIntervalAnalysed_{false};  // the final switch is done: its records are batches
};

}  // namespace vorn
