#include <signal.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "capture-agent/service/service_platform.h"
#include "vornutility/error.h"

namespace vorn {
namespace {

constexpr const char* kNoServiceManager = "the Windows service manager is not available: this is not a Windows build";

}  // namespace

Status WaitForServiceStopped(const std::string&, std::chrono::milliseconds) { return Fail(kNoServiceManager); }

Result<ServiceStart> StartServiceAndWait(const std::string&, std::chrono::milliseconds,
                                         const std::vector<std::string>&) {
    return Fail(kNoServiceManager);
}

bool ServiceStartedWith(const std::string&) { return false; }

Result<ServiceNow> QueryServiceNow(const std::string&) { return Fail(kNoServiceManager); }

Status EndService(const std::string&, std::chrono::milliseconds) { return Fail(kNoServiceManager); }

Status ControlServiceAction(const std::string&, const std::string&, const std::string&, const std::string&) {
    return Fail(kNoServiceManager);
}

static sigset_t InterruptSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);  // a closed terminal stops the agent as SIGTERM does, the flush included
    return signals;
}

void PrepareInterruptHandling() {
    // Blocked in every thread, so that none is killed by them; WaitForInterrupt takes them as events.
    // A process started from here inherits the mask and must unblock them first.
    sigset_t signals = InterruptSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A reader of standard output that goes away must not end the agent: writes fail with EPIPE instead,
    // and the logger stops its echo.
    std::signal(SIGPIPE, SIG_IGN);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the Windows runner keeps its callbacks
Status RunServiceRunner(const std::string&, std::function<Status()> start, std::function<Status()> stop) {
    if (auto started = start(); !started) return started;
    WaitForInterrupt();
    return stop();
}

Result<std::string> exePath() { return Fail(kNoServiceManager); }

bool RunningUnderServiceManager() { return false; }

// NOLINTBEGIN(performance-unnecessary-value-param): the Windows runner keeps its callbacks
Status RunUnderServiceManager(const std::string&, const std::function<Prepared()>&, std::function<Status()>,
                              std::function<Status()>) {
    return Fail(kNoServiceManager);
}
// NOLINTEND(performance-unnecessary-value-param)

void ReportServiceEnding(int) {}

bool WaitForInterruptFor(std::chrono::milliseconds limit) {
    sigset_t signals = InterruptSignals();
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
    wait.tv_nsec = static_cast<long>(limit.count() % 1000) * 1000000L;
    return sigtimedwait(&signals, nullptr, &wait) > 0;
}

void WaitForInterrupt() {
    sigset_t signals = InterruptSignals();
    int received = 0;
    sigwait(&signals, &received);
}

}  // namespace vorn
