// The Windows service manager: direct registration and removal, the control actions of the "service"
// flag, and the service runner (under the service control manager or in a console).
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "capture-agent/service_platform.h"
#include "vornutility/platform.h"
#include "vornutility/text_format.h"
#include "vornutility/win_text.h"

namespace vorn {
namespace {

constexpr const wchar_t* kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

std::unexpected<Error> LastError() { return Fail(WindowsErrorText(GetLastError())); }

// Owns a service control manager or service handle.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    ~ScHandle() {
        if (handle_ != nullptr) CloseServiceHandle(handle_);
    }
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// Owns a registry key.
class RegKey {
public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    HKEY* out() { return &key_; }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// Registers the event-log source `name`; an existing one is an error unless `acceptExisting`.
Status SetupEventLogSource(const std::wstring& name, bool acceptExisting) {
    std::wstring path = std::wstring(kEventLogKey) + name;
    RegKey key;
    DWORD disposition = 0;
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, key.out(), &disposition);
    if (result != ERROR_SUCCESS) return Fail(WindowsErrorText(static_cast<unsigned long>(result)));
    if (disposition == REG_OPENED_EXISTING_KEY && !acceptExisting) {
        return Fail(Narrow(path) + " registry key already exists");
    }
    DWORD one = 1, seven = 7;
    std::wstring messageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
    const auto bytes = [](const std::wstring& text) { return static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)); };
    if ((result = RegSetValueExW(key.get(), L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                                 sizeof one)) != ERROR_SUCCESS ||
        (result = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                                 reinterpret_cast<const BYTE*>(messageFile.c_str()), bytes(messageFile))) !=
            ERROR_SUCCESS ||
        (result = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven),
                                 sizeof seven)) != ERROR_SUCCESS) {
        return Fail(WindowsErrorText(static_cast<unsigned long>(result)));
    }
    return {};
}

Status RemoveEventLogSource(const std::wstring& name) {
    LONG result = RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kEventLogKey) + name).c_str());
    if (result != ERROR_SUCCESS) return Fail(WindowsErrorText(static_cast<unsigned long>(result)));
    return {};
}

// The file behind a path: an existing file is fine, a directory or an unreadable path is an error.
Status Examine(const std::filesystem::path& path) {
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (error || status.type() == std::filesystem::file_type::not_found) {
        return Fail(error ? error.message() : "The system cannot find the file specified");
    }
    if (std::filesystem::is_directory(status)) return Failf("%s is directory", PathText(path));
    return {};
}

std::wstring CommandLineOf(const std::string& executable, const std::vector<std::string>& args) {
    // The program path is quoted like every argument: an unquoted path with a blank would let Windows
    // try to run a shorter path first.
    std::wstring line = EscapeArg(Wide(executable));
    for (const auto& arg : args) line += L" " + EscapeArg(Wide(arg));
    return line;
}

}  // namespace

Result<std::string> exePath() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr || count < 1) return LastError();
    std::wstring first = argv[0];
    LocalFree(argv);
    std::error_code error;
    auto path = std::filesystem::absolute(std::filesystem::path(first), error);
    if (error) return Fail(error.message());
    Status examined = Examine(path);
    if (examined) return PathText(path);
    if (!path.has_extension()) {
        auto withExe = path;
        withExe += ".exe";
        std::error_code statusError;
        auto status = std::filesystem::status(withExe, statusError);
        if (!statusError && status.type() != std::filesystem::file_type::not_found) {
            if (std::filesystem::is_directory(status)) return Failf("%s is directory", PathText(withExe));
            return PathText(withExe);
        }
    }
    return std::unexpected(examined.error());
}

namespace {

// The manager restarts the service when it ends with an error, a crash or the exit code of a process that
// installed a new build alike: after 5 s, and after 60 s from the third time within a day.
void RestartOnFailure(SC_HANDLE service) {
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    SERVICE_FAILURE_ACTIONS_FLAG onExitCodes{TRUE};  // not only crashes: a stop with an exit code too
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onExitCodes);
}

}  // namespace

Status installService(const std::string& name, const std::string& desc, const std::vector<std::string>& args) {
    auto exe = exePath();
    if (!exe) return std::unexpected(exe.error());
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return LastError();
    std::wstring wideName = Wide(name);
    if (ScHandle existing(OpenServiceW(manager.get(), wideName.c_str(), SERVICE_ALL_ACCESS)); existing) {
        return Failf("service %s already exists", name);
    }
    std::wstring commandLine = CommandLineOf(*exe, args);
    ScHandle service(CreateServiceW(manager.get(), wideName.c_str(), Wide(desc).c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return LastError();
    RestartOnFailure(service.get());
    if (auto source = SetupEventLogSource(wideName, false); !source) {
        DeleteService(service.get());
        return Failf("SetupEventLogSource() failed: %s", source.error().message);
    }
    return {};
}

Status removeService(const std::string& name) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return LastError();
    std::wstring wideName = Wide(name);
    ScHandle service(OpenServiceW(manager.get(), wideName.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return Failf("service %s is not installed", name);
    if (!DeleteService(service.get())) return LastError();
    if (auto removed = RemoveEventLogSource(wideName); !removed) {
        return Failf("RemoveEventLogSource() failed: %s", removed.error().message);
    }
    return {};
}

namespace {

Status StartNamed(SC_HANDLE manager, const std::wstring& name) {
    ScHandle service(OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return LastError();
    if (!StartServiceW(service.get(), 0, nullptr)) return LastError();
    return {};
}

// The system's service-kill time-out: "WaitToKillServiceTimeout" in milliseconds, or 20 seconds.
std::chrono::milliseconds KillTimeout() {
    wchar_t text[64] = {};
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", L"WaitToKillServiceTimeout",
                     RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS) {
        wchar_t* end = nullptr;
        long value = std::wcstol(text, &end, 10);
        if (end != text && *end == L'\0' && value >= 0) return std::chrono::milliseconds(value);
    }
    return std::chrono::seconds(20);
}

Status StopNamed(SC_HANDLE manager, const std::wstring& name) {
    ScHandle service(OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return LastError();
    SERVICE_STATUS status{};
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) return LastError();
    auto deadline = std::chrono::steady_clock::now() + KillTimeout() + std::chrono::milliseconds(100);
    while (status.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!QueryServiceStatus(service.get(), &status)) return LastError();
    }
    return {};  // reaching the time-out ends the wait without an error
}

Status InstallNamed(SC_HANDLE manager, const std::wstring& name, const std::string& displayName,
                    const std::string& description) {
    if (ScHandle existing(OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS)); existing) {
        return Failf("service %s already exists", Narrow(name));
    }
    auto exe = exePath();
    if (!exe) return std::unexpected(exe.error());
    std::wstring commandLine = CommandLineOf(*exe, {});
    ScHandle service(CreateServiceW(manager, name.c_str(), Wide(displayName).c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return LastError();
    std::wstring wideDescription = Wide(description);
    SERVICE_DESCRIPTIONW text{wideDescription.data()};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
    RestartOnFailure(service.get());
    if (auto source = SetupEventLogSource(name, true); !source) {
        DeleteService(service.get());
        return Failf("SetupEventLogSource() failed: %s", source.error().message);
    }
    return {};
}

Status UninstallNamed(SC_HANDLE manager, const std::wstring& name) {
    ScHandle service(OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return Failf("service %s is not installed", Narrow(name));
    if (!DeleteService(service.get())) return LastError();
    if (auto removed = RemoveEventLogSource(name); !removed) {
        return Failf("RemoveEventLogSource() failed: %s", removed.error().message);
    }
    return {};
}

}  // namespace

Status ControlServiceAction(const std::string& action, const std::string& name, const std::string& displayName,
                            const std::string& description) {
    if (action != "start" && action != "stop" && action != "restart" && action != "install" && action != "uninstall") {
        return Failf("Unknown action %s", action);
    }
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return LastError();
    std::wstring wideName = Wide(name);
    if (action == "start") return StartNamed(manager.get(), wideName);
    if (action == "stop") return StopNamed(manager.get(), wideName);
    if (action == "restart") {
        if (auto stopped = StopNamed(manager.get(), wideName); !stopped) return stopped;
        return StartNamed(manager.get(), wideName);
    }
    if (action == "install") return InstallNamed(manager.get(), wideName, displayName, description);
    return UninstallNamed(manager.get(), wideName);
}

// --- Running: Ctrl+C in a console, the control dispatcher under the service manager ---

namespace {

// The console control handler and ServiceMain are called by Windows without a context pointer, so the
// state they reach is process-wide; it lives only in this file.
std::mutex interruptMutex;
std::condition_variable interrupted;
int interruptsReceived = 0;
int interruptsTaken = 0;

void RaiseInterrupt() {
    std::lock_guard lock(interruptMutex);
    ++interruptsReceived;
    interrupted.notify_all();
}

BOOL WINAPI OnConsoleControl(DWORD type) {
    RaiseInterrupt();
    // Windows ends the process once the handler returns from a closed console, a logoff or a shutdown:
    // the handler waits instead, so that the stop runs with its flush and ends the process itself (within
    // the few seconds Windows gives before it ends the process anyway). Under the service manager these
    // events are not the service's stop.
    const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (ending && !RunningUnderServiceManager()) Sleep(INFINITE);
    return TRUE;
}

// Started by the service manager when the parent process is services.exe. (Asking the dispatcher first
// would block an interactive start for seconds under some systems.)
bool StartedByServiceManager() {
    DWORD self = GetCurrentProcessId(), parent = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    }
    bool byServices = false;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && parent != 0; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == parent) byServices = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
    }
    CloseHandle(snapshot);
    return byServices;
}

struct ServiceRun {
    std::wstring name;
    std::function<Prepared()> prepare;
    std::function<Status()> start;
    std::function<Status()> stop;
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    SERVICE_STATUS status{};
    std::mutex mutex;
    std::condition_variable changed;
    bool stopRequested = false;
    bool ended = false;  // SERVICE_STOPPED has been reported
    Status result;
};
ServiceRun* current = nullptr;

// `waitHint` tells the manager how long a pending state may last before it counts the service as hung.
void Report(DWORD state, DWORD accepted = 0, DWORD waitHint = 0) {
    std::lock_guard lock(current->mutex);
    current->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    current->status.dwCurrentState = state;
    current->status.dwControlsAccepted = accepted;
    current->status.dwWaitHint = waitHint;
    current->status.dwCheckPoint = waitHint == 0 ? 0 : current->status.dwCheckPoint + 1;
    current->status.dwWin32ExitCode = NO_ERROR;
    SetServiceStatus(current->statusHandle, &current->status);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE: {
            std::lock_guard lock(current->mutex);
            SetServiceStatus(current->statusHandle, &current->status);
            return NO_ERROR;
        }
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            std::lock_guard lock(current->mutex);
            current->stopRequested = true;
            current->changed.notify_all();
            return NO_ERROR;
        }
        default: return NO_ERROR;  // other requests are ignored
    }
}

// The last report: stopped, with `status` 0 as success and any other value as a service-specific exit code.
void ReportStopped(int status) {
    std::lock_guard lock(current->mutex);
    current->status.dwCurrentState = SERVICE_STOPPED;
    current->status.dwControlsAccepted = 0;
    current->status.dwWin32ExitCode = status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    current->status.dwServiceSpecificExitCode = static_cast<DWORD>(status);
    current->status.dwWaitHint = 0;
    current->status.dwCheckPoint = 0;
    current->ended = true;
    SetServiceStatus(current->statusHandle, &current->status);
}

// Start-pending, renewed every few seconds with the next checkpoint until `done` is set, so that a slow
// start-up (an appliance that is slow to answer the update check) never looks hung to the manager.
class StartPendingReports {
public:
    StartPendingReports() {
        Report(SERVICE_START_PENDING, 0, kHint);
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!done_) {
                if (!changed_.wait_for(lock, std::chrono::seconds(3), [this] { return done_; })) {
                    Report(SERVICE_START_PENDING, 0, kHint);
                }
            }
        });
    }
    ~StartPendingReports() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    StartPendingReports(const StartPendingReports&) = delete;
    StartPendingReports& operator=(const StartPendingReports&) = delete;

private:
    static constexpr DWORD kHint = 10000;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

void WINAPI ServiceMain(DWORD, wchar_t**) {
    current->statusHandle = RegisterServiceCtrlHandlerExW(current->name.c_str(), OnServiceControl, nullptr);
    if (current->statusHandle == nullptr) return;
    {
        StartPendingReports pending;
        if (current->prepare && current->prepare() == Prepared::kRestartForNewBuild) {
            ReportStopped(kRestartForNewBuildExitCode);
            return;
        }
        if (auto started = current->start(); !started) {
            current->result = started;
            ReportStopped(0);
            return;
        }
    }
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    {
        std::unique_lock lock(current->mutex);
        current->changed.wait(lock, [] { return current->stopRequested; });
    }
    // The stop delivers the last interval: up to 15 s of upload after the capture has wound down.
    Report(SERVICE_STOP_PENDING, 0, 30000);
    current->result = current->stop();
    ReportStopped(0);
}

}  // namespace

void PrepareInterruptHandling() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

void WaitForInterrupt() {
    std::unique_lock lock(interruptMutex);
    interrupted.wait(lock, [] { return interruptsReceived > interruptsTaken; });
    ++interruptsTaken;
}

bool WaitForInterruptFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(interruptMutex);
    if (!interrupted.wait_for(lock, limit, [] { return interruptsReceived > interruptsTaken; })) return false;
    ++interruptsTaken;
    return true;
}

bool RunningUnderServiceManager() { return StartedByServiceManager(); }

Status RunUnderServiceManager(const std::string& name, const std::function<Prepared()>& prepare,
                              std::function<Status()> start, std::function<Status()> stop) {
    ServiceRun run;
    run.name = Wide(name);
    run.prepare = prepare;
    run.start = std::move(start);
    run.stop = std::move(stop);
    current = &run;
    SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return LastError();
    return run.result;
}

void ReportServiceEnding(int status) {
    if (current == nullptr || current->statusHandle == nullptr || current->ended) return;
    ReportStopped(status);
}

Status RunServiceRunner(const std::string& name, std::function<Status()> start, std::function<Status()> stop) {
    if (!StartedByServiceManager()) {
        if (auto started = start(); !started) return started;
        WaitForInterrupt();
        return stop();
    }
    return RunUnderServiceManager(name, nullptr, std::move(start), std::move(stop));
}

}  // namespace vorn
