#include "service.h"

#include <thread>

#include "service_platform.h"

namespace vorn {

Status Service::Start() {
    exit_ = std::promise<void>();
    auto started = runTaskStarted_.get_future();
    std::thread([this] { run(); }).detach();
    started.wait();  // the run task holds the capture lock before Start returns, so Stop waits for it
    return {};
}

void Service::run() {
    std::lock_guard starting(captureStarting_);
    runTaskStarted_.set_value();
    logger_->Info("Varnex Packet Capture starting");
    std::thread([ec = ec_] { ec->EntryProcessor(); }).detach();
    pc_->StartPcap();
    logger_->Info("Varnex Packet Capture started");
}

Status Service::Stop() {
    logger_->Info("Varnex Packet Capture stopped");
    std::lock_guard started(captureStarting_);  // a stop during start-up waits for StartPcap
    pc_->StopPcap();
    exit_.set_value();
    return {};
}

Status RunService(Service& service, const std::string& name) {
    return RunServiceRunner(
        name, [&] { return service.Start(); }, [&] { return service.Stop(); });
}

}  // namespace vorn
