#pragma once
// Flow summary: at every interval, one record per connection of the full map, encoded and gzip-compressed
// into the batches that the delivery posts to the appliance.
#include <cstdint>
#include <memory>
#include <optional>

#include "netflowlib/batch.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/machine_int.h"
#include "netflowlib/settings.h"
#include "netflowlib/stats-compressor.h"
#include "vornlogger/VornLogger.h"

namespace vorn {

class AnalyzerContext {
public:
    // Each upload's body holds at most `recordsPerUpload` records (fewer than kMaxRecordsPerUpload in
    // tests). The logger and settings must outlive the analyzer.
    AnalyzerContext(VornLogger& logger, const Settings& settings,
                    std::uint64_t recordsPerUpload = kMaxRecordsPerUpload);

    // Summarises, encodes and compresses one interval's map into its batches, logging the size line;
    // none when nothing can be sent (compression failed).
    [[nodiscard]] std::optional<IntervalBatches> AnalyzeData(const ConnectionMap& map);

private:
    VornLogger& logger_;
    const Settings& settings_;
    const std::uint64_t recordsPerUpload_;
};

std::unique_ptr<AnalyzerContext> InitAnalyzer(VornLogger& logger, const Settings& settings,
                                              std::uint64_t recordsPerUpload = kMaxRecordsPerUpload);

// The record of one connection (ports may be 0; the caller discards those).
ServiceIpPort Summarise(const ConnectionKey& key, const ConnectionSummary& summary, MachineInt interval);

}  // namespace vorn
