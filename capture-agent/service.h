#pragma once
// The service callbacks: Start sets the pipeline in motion, Stop halts the capture.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "capture-agent/pcap.h"
#include "netflowlib/entry.h"
#include "netflowlib/entry_queue.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/error.h"

namespace vorn {

// The service callbacks over the pipeline. It owns the run task and the entry-processor thread; on
// destruction it ends the capture, lets the entry processor take what is queued, and joins both.
class Service {
public:
    Service(std::shared_ptr<VornLogger> logger, std::shared_ptr<EntryContext> ec, std::shared_ptr<PcapContext> pc,
            std::shared_ptr<EntryQueue> entries)
        : logger_(std::move(logger)), ec_(std::move(ec)), pc_(std::move(pc)), entries_(std::move(entries)) {}
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts the run task and returns at once.
    [[nodiscard]] Status Start();
    // Stops the capture; held back until the run task has returned from StartPcap. With a flush set, it
    // then ends the capture at once, lets the entry processor take every queued entry and calls the flush.
    [[nodiscard]] Status Stop();

    // What the stop does once every entry is in the cache: deliver the last interval.
    void FlushAtStop(std::function<void()> flush) { flushAtStop_ = std::move(flush); }

    // Ends the process now, the log written out first (a second stop request during the flush).
    [[noreturn]] void EndAtOnce();

private:
    void run();
    void windDown();

    std::shared_ptr<VornLogger> logger_;
    std::shared_ptr<EntryContext> ec_;
    std::shared_ptr<PcapContext> pc_;
    std::shared_ptr<EntryQueue> entries_;
    std::mutex captureStarting_;  // held by the run task while it starts the capture
    std::thread runTask_;
    std::thread entryProcessor_;  // started by the first run task: the entries queue has one consumer
    std::function<void()> flushAtStop_;
};

// Runs under the service manager: `prepare` (answered with start-pending meanwhile) builds the pipeline and
// gives its service, or null when a new build was installed for the manager to start instead.
[[nodiscard]] Status RunServiceUnderManager(const std::string& name, const std::function<Service*()>& prepare);

// Runs the service: under the service manager as `name`, or in a console (Start, wait for Ctrl+C or
// SIGTERM, Stop).
[[nodiscard]] Status RunService(Service& service, const std::string& name);

}  // namespace vorn
