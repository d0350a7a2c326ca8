#pragma once
// A stop request (Ctrl+C, SIGTERM, SIGHUP, a closed console) during a slow part of start-up, such as the
// update check: it is taken on a thread of its own, so that the slow part can be broken off at once
// instead of running to its end before the stop is seen.
#include <atomic>
#include <cstdint>
#include <thread>

namespace vorn {

class StopRequestWatch {
public:
    StopRequestWatch();
    // Ends the watching thread (within a fifth of a second) and joins it; a later request is left for
    // the service runner.
    ~StopRequestWatch();
    StopRequestWatch(const StopRequestWatch&) = delete;
    StopRequestWatch& operator=(const StopRequestWatch&) = delete;

    // A steady-clock time in nanoseconds (as HttpsRequest::abortAt takes it): far away until a stop
    // request comes, then the moment it came.
    [[nodiscard]] const std::atomic<std::int64_t>& AbortTime() const { return abortAt_; }
    [[nodiscard]] bool Requested() const { return requested_.load(); }

private:
    std::atomic<std::int64_t> abortAt_{INT64_MAX};
    std::atomic<bool> requested_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace vorn
