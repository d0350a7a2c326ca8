#include "capture-agent/service.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "capture-agent/service_platform.h"
#include "vornutility/error.h"
#include "vornutility/platform.h"

namespace vorn {

Service::~Service() {
    if (runTask_.joinable()) runTask_.join();
    windDown();
}

void Service::windDown() {
    pc_->Shutdown();    // no entry follows once the sniffers are joined
    entries_->Close();  // the entry processor takes what is queued, then returns
    if (entryProcessor_.joinable()) entryProcessor_.join();
}

Status Service::Start() {
    if (runTask_.joinable()) runTask_.join();  // an earlier run task returned long ago
    std::promise<void> started;
    auto holdsLock = started.get_future();
    runTask_ = std::thread([this, &started] {
        NameThisThread("ca-run-task");
        std::lock_guard starting(captureStarting_);
        run();
        started.set_value();
    });
    holdsLock.wait();  // the capture has started when Start returns (the service manager then hears running)
    return {};
}

void Service::run() {
    logger_->Info("Varnex Packet Capture starting");
    if (!entryProcessor_.joinable()) {
        entryProcessor_ = std::thread([ec = ec_] {
            NameThisThread("ca-entries");
            ec->EntryProcessor();
        });
    }
    pc_->StartPcap();
    logger_->Info("Varnex Packet Capture started");
}

Status Service::Stop() {
    logger_->Info("Varnex Packet Capture stopped");
    std::lock_guard started(captureStarting_);  // a stop during start-up waits for StartPcap
    // A sniffer ends with the first frame after the stop signal; frames that reached the device before the
    // stop are let through first, so that the last interval counts them.
    if (flushAtStop_) std::this_thread::sleep_for(pc_->CatchUpTime());
    pc_->StopPcap();
    if (flushAtStop_) {
        // Every captured entry reaches the cache before the last interval is analysed and sent.
        windDown();
        flushAtStop_();
    }
    return {};
}

void Service::EndAtOnce() {
    logger_->Error("A second stop request: ending without waiting for the last upload");
    logger_->Drain();
    std::_Exit(1);
}

Status RunServiceUnderManager(const std::string& name, const std::function<Service*()>& prepare) {
    Service* service = nullptr;
    return RunUnderServiceManager(
        name,
        [&] {
            service = prepare();
            return service != nullptr ? Prepared::kReady : Prepared::kRestartForNewBuild;
        },
        [&] { return service->Start(); }, [&] { return service->Stop(); });
}

Status RunService(Service& service, const std::string& name) {
    return RunServiceRunner(
        name, [&] { return service.Start(); },
        [&] {
            // A second Ctrl+C or SIGTERM while the last interval is delivered ends the process at once.
            std::atomic<bool> stopped{false};
            std::thread watcher([&] {
                while (!stopped.load()) {
                    if (WaitForInterruptFor(std::chrono::milliseconds(200))) service.EndAtOnce();
                }
            });
            Status status = service.Stop();
            stopped = true;
            watcher.join();
            return status;
        });
}

}  // namespace vorn
