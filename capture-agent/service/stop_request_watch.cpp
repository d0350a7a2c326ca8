/*
 * Watches on its own thread for one interrupt, polling in 200 ms steps so that destruction can end
 * it; the first interrupt's steady-clock time and a flag are published atomically.
 */
#include "capture-agent/service/stop_request_watch.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "capture-agent/service/service_platform.h"
#include "vornutility/platform.h"

namespace vorn {

StopRequestWatch::StopRequestWatch() {
    thread_ = std::thread([this] {
        NameThisThread("ca-stop-watch");
        while (!done_.load()) {
            // A timeout consumes no interrupt, so the loop only rechecks done_.
            if (!WaitForInterruptFor(std::chrono::milliseconds(200))) continue;
            abortAt_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
            requested_ = true;
            return;
        }
    });
}

StopRequestWatch::~StopRequestWatch() {
    done_ = true;
    thread_.join();
}

}  // namespace vorn
