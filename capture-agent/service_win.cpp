#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "service_platform.h"

namespace vorn {
namespace {

constexpr const char* kNotBuiltYet = "service registration is not part of this build yet";

std::mutex interruptMutex;
std::condition_variable interrupted;
bool interruptReceived = false;

BOOL WINAPI OnConsoleControl(DWORD) {
    std::lock_guard lock(interruptMutex);
    interruptReceived = true;
    interrupted.notify_all();
    return TRUE;
}

}  // namespace

Status installService(const std::string&, const std::string&, const std::vector<std::string>&) {
    return Fail(kNotBuiltYet);
}

Status removeService(const std::string&) { return Fail(kNotBuiltYet); }

Status ControlServiceAction(const std::string&, const std::string&, const std::string&, const std::string&) {
    return Fail(kNotBuiltYet);
}

void PrepareInterruptHandling() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

void WaitForInterrupt() {
    std::unique_lock lock(interruptMutex);
    interrupted.wait(lock, [] { return interruptReceived; });
}

}  // namespace vorn
