#pragma once
// The connection cache: per connection, a running summary of the packet timestamps of the current
// interval, in two maps that alternate. The entry processor adds to the active map; at every tick the
// ticker thread makes the other map active and analyses the full one outside the lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "../vornlogger/VornLogger.h"
#include "entry_types.h"
#include "settings.h"

namespace vorn {

// What the summary of a connection needs from its timestamps, kept as they arrive so that memory grows
// with connections, not packets. The arithmetic gives exactly what the list of timestamps would give.
struct ConnectionSummary {
    std::int64_t first = 0;     // first timestamp, ns
    std::int64_t previous = 0;  // latest timestamp, ns
    std::uint64_t count = 0;
    std::uint32_t lastGap = 0;        // ms, between the last two
    std::uint32_t minimumGap = 65535;  // ms
    std::uint32_t maximumGap = 0;
    std::uint32_t totalGap = 0;  // wraps at 32 bits
    std::uint64_t squareSum = 0;  // sum of 32-bit wrapped squares

    void Add(std::int64_t timestamp) {
        if (count++ == 0) {
            first = previous = timestamp;
            return;
        }
        // Truncating division toward zero, then the low 32 bits: a negative gap becomes a large value.
        auto gap = static_cast<std::uint32_t>(static_cast<std::uint64_t>((timestamp - previous) / 1000000));
        lastGap = gap;
        if (gap < minimumGap) minimumGap = gap;
        if (gap > maximumGap) maximumGap = gap;
        totalGap += gap;
        squareSum += static_cast<std::uint32_t>(gap * gap);
        previous = timestamp;
    }
};

using ConnectionMap = std::unordered_map<ConnectionKey, ConnectionSummary, ConnectionKeyHash>;

class ConnectionCache {
public:
    using Analyze = std::function<void(const ConnectionMap&)>;

    // Starts the ticker thread with the given period.
    ConnectionCache(std::shared_ptr<VornLogger> logger, std::shared_ptr<const Settings> settings, Analyze analyze,
                    std::chrono::nanoseconds period);
    ~ConnectionCache();

    void AddConnection(const ConnectionKey& key, const Entry& entry);

    // Makes the other map active and returns the one that was active until now. Called by the ticker.
    ConnectionMap& nextCache();

    // Clears the map analysed at the last tick, outside the lock: nothing touches it until the next
    // switch, and an empty map makes that switch cheap.
    void releaseAnalysed(ConnectionMap& analysed);

private:
    void tickerLoop(std::chrono::nanoseconds period);

    std::shared_ptr<VornLogger> logger_;
    std::shared_ptr<const Settings> settings_;
    Analyze analyze_;
    std::mutex m_;
    ConnectionMap activeLogs_[2];
    int activeLogIndex_ = 0;

    std::mutex stopMutex_;
    std::condition_variable stopRequested_;
    bool stopping_ = false;
    std::thread ticker_;
};

class AnalyzerContext;

// The cache of the agent: its period is the Interval setting in seconds.
std::shared_ptr<ConnectionCache> InitConnectionCache(std::shared_ptr<VornLogger> logger,
                                                     std::shared_ptr<const Settings> settings,
                                                     std::shared_ptr<AnalyzerContext> ac);

}  // namespace vorn
