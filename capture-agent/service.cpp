#include "capture-agent/service.h"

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
        started.set_value();
        run();
    });
    holdsLock.wait();  // the run task holds the capture lock before Start returns, so Stop waits for it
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
    pc_->StopPcap();
    return {};
}

Status RunService(Service& service, const std::string& name) {
    return RunServiceRunner(
        name, [&] { return service.Start(); }, [&] { return service.Stop(); });
}

}  // namespace vorn
