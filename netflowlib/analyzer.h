#pragma once
// Flow summary: at every interval, one record per connection of the full map, encoded and gzip-compressed
// into batches that the delivery posts to the appliance.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "netflowlib/batch.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/flow_delivery.h"
#include "netflowlib/machine_int.h"
#include "netflowlib/settings.h"
#include "netflowlib/stats-compressor.h"
#include "vornlogger/VornLogger.h"

namespace vorn {

class AnalyzerContext {
public:
    // The logger, settings and delivery must outlive the analyzer.
    AnalyzerContext(VornLogger& logger, const Settings& settings, FlowDelivery& delivery);

    // Summarises, encodes and compresses one interval's map and hands the batches to the delivery, which
    // then sends kept batches while the interval's upload time lasts. Never fails towards its caller.
    void AnalyzeData(const ConnectionMap& map);

    // The last interval at a stop: its batches are sent within kStopUploadBudget; what is not delivered
    // is kept in the spool. Logs one line with the outcome.
    void AnalyzeFinal(const ConnectionMap& map);

    // Called after each interval's lines (and the stop's) with the number of connections in the
    // interval's map; a capture hangs its own line here. May be set while the ticker runs.
    using IntervalEnd = std::function<void(std::uint64_t connections, bool final)>;
    void OnIntervalEnd(IntervalEnd hook);

    // Fewer records per upload than kMaxRecordsPerUpload, for tests.
    void SetMaxRecordsPerUpload(std::uint64_t records) { maxRecordsPerUpload_ = records; }

private:
    // The interval's batches; false when nothing can be sent (compression failed).
    bool build(const ConnectionMap& map, IntervalBatches& interval);
    void intervalEnded(std::uint64_t connections, bool final);

    VornLogger& logger_;
    const Settings& settings_;
    FlowDelivery& delivery_;
    std::uint64_t maxRecordsPerUpload_ = kMaxRecordsPerUpload;
    std::mutex intervalEndMutex_;
    IntervalEnd intervalEnd_;
};

std::unique_ptr<AnalyzerContext> InitAnalyzer(VornLogger& logger, const Settings& settings, FlowDelivery& delivery);

// The record of one connection (ports may be 0; the caller discards those).
ServiceIpPort Summarise(const ConnectionKey& key, const ConnectionSummary& summary, MachineInt interval);

}  // namespace vorn
