#pragma once
// The service callbacks: Start sets the pipeline in motion, Stop halts the capture.
#include <future>
#include <memory>
#include <mutex>

#include "../netflowlib/entry.h"
#include "../vornlogger/VornLogger.h"
#include "../vornutility/error.h"
#include "pcap.h"

namespace vorn {

class Service {
public:
    Service(std::shared_ptr<VornLogger> logger, std::shared_ptr<EntryContext> ec, std::shared_ptr<PcapContext> pc)
        : logger_(std::move(logger)), ec_(std::move(ec)), pc_(std::move(pc)) {}

    // Starts the run task and returns at once.
    Status Start();
    // Stops the capture; held back until the run task has returned from StartPcap.
    Status Stop();

private:
    void run();

    std::shared_ptr<VornLogger> logger_;
    std::shared_ptr<EntryContext> ec_;
    std::shared_ptr<PcapContext> pc_;
    std::promise<void> exit_;            // raised by Stop; nothing waits on it
    std::mutex captureStarting_;         // held by the run task while it starts the capture
    std::promise<void> runTaskStarted_;  // the run task holds the lock
};

// Runs the service: under the service manager as `name`, or in a console (Start, wait for Ctrl+C or
// SIGTERM, Stop).
Status RunService(Service& service, const std::string& name);

}  // namespace vorn
