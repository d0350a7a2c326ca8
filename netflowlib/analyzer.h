#pragma once
// Flow summary and upload: at every interval, one record per connection, gzip-compressed and posted to
// the appliance.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "netflowlib/batch_keeper.h"
#include "netflowlib/connection-cache.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/entry_types.h"
#include "netflowlib/machine_int.h"
#include "netflowlib/settings.h"
#include "netflowlib/stats-compressor.h"
#include "vornlogger/VornLogger.h"

namespace vorn {

// How an upload ended: taken, to be tried again later (no answer, 408, 429, 5xx), or refused for good
// (any other answer that is not 2xx).
enum class Delivery { kDelivered, kRetryLater, kRefused };

// The most records one upload carries; a larger interval is sent as several uploads.
inline constexpr std::uint64_t kMaxRecordsPerUpload = 500000;

// The upload budget of the final interval at a stop.
inline constexpr std::chrono::seconds kStopUploadBudget{15};

class AnalyzerContext {
public:
    // Batches that cannot be delivered are kept as the settings' RetryMemoryMB, SpoolDir and SpoolMaxMB
    // say; those an earlier run left in the spool are taken up here.
    AnalyzerContext(std::shared_ptr<VornLogger> logger, std::shared_ptr<const Settings> settings);

    // Analyses, encodes, compresses and uploads one interval's map, then sends kept batches while the
    // interval's upload time lasts. Never fails towards its caller.
    void AnalyzeData(const ConnectionMap& map);

    // The last interval at a stop: sends its batch within kStopUploadBudget; what is not delivered goes to
    // the spool. Logs one line with the outcome.
    void AnalyzeFinal(const ConnectionMap& map);

    // Called after each interval's lines (and the stop's) with the number of connections in the
    // interval's map; a capture hangs its own line here. May be set while the ticker runs.
    using IntervalEnd = std::function<void(std::uint64_t connections, bool final)>;
    void OnIntervalEnd(IntervalEnd hook);

    const BatchKeeper& keeper() const { return keeper_; }
    // Fewer records per upload than kMaxRecordsPerUpload, for tests.
    void SetMaxRecordsPerUpload(std::uint64_t records) { maxRecordsPerUpload_ = records; }

private:
    struct Interval {
        std::vector<Batch> batches;
        std::uint64_t pairs = 0, packets = 0, discarded = 0;
    };
    bool build(const ConnectionMap& map, Interval& interval);
    Delivery post(const std::string& body, std::chrono::milliseconds timeout, std::string* answer);
    void deliver(Interval& interval, std::chrono::steady_clock::time_point deadline, bool final);
    void sendKept(std::chrono::steady_clock::time_point deadline);
    void intervalEnded(std::uint64_t connections, bool final);

    std::shared_ptr<VornLogger> logger_;
    std::shared_ptr<const Settings> settings_;
    BatchKeeper keeper_;
    std::uint64_t maxRecordsPerUpload_ = kMaxRecordsPerUpload;
    std::mutex intervalEndMutex_;
    IntervalEnd intervalEnd_;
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
