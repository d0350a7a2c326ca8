#pragma once
// Flow summary and upload: at every interval, one record per connection, gzip-compressed and posted to
// the appliance.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "netflowlib/connection-cache.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/machine_int.h"
#include "netflowlib/settings.h"
#include "netflowlib/stats-compressor.h"
#include "vornlogger/VornLogger.h"

namespace vorn {

class AnalyzerContext {
public:
    AnalyzerContext(std::shared_ptr<VornLogger> logger, std::shared_ptr<const Settings> settings)
        : logger_(std::move(logger)), settings_(std::move(settings)) {}

    // Analyses, encodes, compresses and uploads one interval's map. Never fails towards its caller.
    void AnalyzeData(const ConnectionMap& map);

private:
    void analyze(const ConnectionMap& map);
    void upload(const std::string& compressed, std::uint64_t pairs, std::uint64_t packets, std::uint64_t discarded);

    std::shared_ptr<VornLogger> logger_;
    std::shared_ptr<const Settings> settings_;
};

std::shared_ptr<AnalyzerContext> InitAnalyzer(const std::shared_ptr<VornLogger>& logger,
                                              std::shared_ptr<const Settings> settings);

// The record of one connection (ports may be 0; the caller discards those).
ServiceIpPort Summarise(const ConnectionKey& key, const ConnectionSummary& summary, MachineInt interval);

// The address the batches go to.
std::string UploadUrl(const std::string& hostname);

// The whole-exchange time-out of an upload: 80% of the interval, from 1 s up to 120 s, so an appliance
// that never answers cannot hold the ticker past the next interval.
std::chrono::milliseconds UploadTimeout(MachineInt intervalSeconds);

}  // namespace vorn
