// The Windows service manager: direct registration and removal, the control actions of the "service"
// flag, and the service runner (under the service control manager or in a console).
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "capture-agent/service_platform.h"
#include "vornutility/platform.h"
#include "vornutility/text_format.h"
#include "vornutility/win_text.h"

namespace vorn {
namespace {

// The source name is appended to this prefix, so each event-log source gets its own key under
// HKEY_LOCAL_MACHINE.
constexpr const wchar_t* kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Reads the thread's last error, so it must follow the failing Win32 call before any other call
// can overwrite that value.
std::unexpected<Error> LastError() { return Fail(WindowsErrorText(GetLastError())); }

// Owns a service control manager or service handle.
class ScHandle {
public:
    // A null handle means nothing is owned; copying is deleted so that each handle is closed
    // exactly once.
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
    // Handed to RegCreateKeyExW to fill in; the destructor then closes whatever key was stored
    // there.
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
    // The disposition tells whether the key was created or an existing one was opened, which the
    // next check relies on.
    LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, key.out(), &disposition);
    if (result != ERROR_SUCCESS) return Fail(WindowsErrorText(static_cast<unsigned long>(result)));
    // On this failure no values are written and the opened key is closed by RegKey.
    if (disposition == REG_OPENED_EXISTING_KEY && !acceptExisting) {
        return Fail(Narrow(path) + " registry key already exists");
    }
    DWORD one = 1, seven = 7;
    std::wstring messageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
    // The byte count includes the terminating null: a 5-character text gives (5 + 1) * 2 = 12
    // bytes.
    const auto bytes = [](const std::wstring& text) { return static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)); };
    // The three writes run in order and stop at the first failure, whose code is left in result.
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
    // Fails, among other cases, when the key is missing or has subkeys.
    LONG result = RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kEventLogKey) + name).c_str());
    if (result != ERROR_SUCCESS) return Fail(WindowsErrorText(static_cast<unsigned long>(result)));
    return {};
}

// The file behind a path: an existing file is fine, a directory or an unreadable path is an error.
Status Examine(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload does not throw, and a missing file leaves the error clear while
    // reporting not_found, so that case gets its own message.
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
    // Arguments are joined by single spaces; with no arguments the line is just the escaped
    // program path.
    for (const auto& arg : args) line += L" " + EscapeArg(Wide(arg));
    return line;
}

}  // namespace

// Derives the program path from the first element of the process's own command line, not from the
// loaded module.
Result<std::string> exePath() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr || count < 1) return LastError();
    std::wstring first = argv[0];
    // The array comes from CommandLineToArgvW and is freed only after the first element has been
    // copied out.
    LocalFree(argv);
    std::error_code error;
    // A relative first element is resolved against the current working directory.
    auto path = std::filesystem::absolute(std::filesystem::path(first), error);
    if (error) return Fail(error.message());
    Status examined = Examine(path);
    // Examine's status converts to true on success, so an existing non-directory path is returned
    // unchanged.
    if (examined) return PathText(path);
    // Only a path without an extension gets a second try with ".exe" appended, e.g. C:\agent\ca
    // becomes C:\agent\ca.exe.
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
    // When neither path works, the error from examining the path as given is the one reported.
    return std::unexpected(examined.error());
}

namespace {

// Sets three restart actions with delays from kRecoveryActions and its reset period; neither
// configuration call is checked, so a handle without the rights leaves the settings unchanged
// without an error.
void ApplyRecoveryActions(SC_HANDLE service) {
    SC_ACTION actions[3];
    for (int i = 0; i < 3; ++i) {
        // The API reads the delay as milliseconds and the reset period as seconds, so the counts
        // are passed through as-is.
        actions[i] = {SC_ACTION_RESTART, static_cast<DWORD>(kRecoveryActions.restartDelays[i].count())};
    }
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = static_cast<DWORD>(kRecoveryActions.resetPeriod.count());
    failure.cActions = 3;
    failure.lpsaActions = actions;
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    // Also clears the flag that an earlier build set, with which a stop on bad settings restarted forever.
    SERVICE_FAILURE_ACTIONS_FLAG onExitCodes{kRecoveryActions.onStopWithExitCode ? TRUE : FALSE};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onExitCodes);
}

}  // namespace

// Rewrites a registered command line that starts with the unquoted program path so that the path
// is escaped; true means it was changed, false that the line did not start with the path.
Result<bool> QuoteServiceProgramPath(const std::string& name, const std::string& executable) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return LastError();
    ScHandle service(OpenServiceW(manager.get(), Wide(name).c_str(), SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
    if (!service) return LastError();
    DWORD size = 0;
    // The first call has no buffer and serves only to learn the required size.
    QueryServiceConfigW(service.get(), nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.get(), config, size, &size)) return LastError();
    const std::wstring line = config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"";
    const std::wstring program = Wide(executable);
    // The prefix comparison ignores case; a line that is already quoted starts with a quote mark,
    // does not match, and is left alone, so repeat calls change nothing.
    if (line.size() < program.size() || _wcsnicmp(line.c_str(), program.c_str(), program.size()) != 0) return false;
    // The escaped program is followed by the rest of the line unchanged, e.g. C:\Program
    // Files\ca.exe -x keeps " -x" after the escaped path.
    const std::wstring quoted = EscapeArg(program) + line.substr(program.size());
    // SERVICE_NO_CHANGE and the null arguments leave every setting except the binary path as it
    // was.
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, quoted.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        return LastError();
    }
    return true;
}

// An existing source is accepted, so repeated registration only rewrites its values.
Status RegisterEventLogSource(const std::string& name) { return SetupEventLogSource(Wide(name), true); }

Status RemoveEventLogSourceNamed(const std::string& name) { return RemoveEventLogSource(Wide(name)); }

// SERVICE_START is requested along with change rights because restart failure actions need it;
// success is reported even when ApplyRecoveryActions could not apply the settings.
Status SetRecoveryActions(const std::string& name) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return LastError();
    ScHandle service(OpenServiceW(manager.get(), Wide(name).c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START));
    if (!service) return LastError();
    ApplyRecoveryActions(service.get());
    return {};
}

// Registers an own-process, demand-start service whose command line is this program with `args`;
// the event-log source must not exist yet.
Status installService(const std::string& name, const std::string& desc, const std::vector<std::string>& args) {
    auto exe = exePath();
    if (!exe) return std::unexpected(exe.error());
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return LastError();
    std::wstring wideName = Wide(name);
    // An existing service is reported before anything is created; its handle closes when the if
    // statement ends.
    if (ScHandle existing(OpenServiceW(manager.get(), wideName.c_str(), SERVICE_ALL_ACCESS)); existing) {
        return Failf("service %s already exists", name);
    }
    std::wstring commandLine = CommandLineOf(*exe, args);
    ScHandle service(CreateServiceW(manager.get(), wideName.c_str(), Wide(desc).c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return LastError();
    ApplyRecoveryActions(service.get());
    // If the source cannot be set up, the service just created is deleted so that no half
    // registration remains.
    if (auto source = SetupEventLogSource(wideName, false); !source) {
        DeleteService(service.get());
        return Failf("SetupEventLogSource() failed: %s", source.error().message);
    }
    return {};
}

// The service is deleted first; if removing the event-log source then fails, the service stays
// deleted and only the error is returned.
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
    // The service is opened by name on every call, so a failure to open it returns the last error
    // before any start is tried.
    ScHandle service(OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return LastError();
    if (!StartServiceW(service.get(), 0, nullptr)) return LastError();
    return {};
}

Status StopNamed(SC_HANDLE manager, const std::wstring& name) {
    ScHandle service(OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return LastError();
    SERVICE_STATUS status{};
    // ControlService fills status with the state at the moment of the request, which seeds the
    // wait below.
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) return LastError();
    // The service manager's convention: a stop is under way while the service reports stop-pending with a
    // checkpoint that rises within its wait hint. It is given up when the checkpoint stalls past the hint,
    // or at kStopWaitLimit.
    const auto start = std::chrono::steady_clock::now();
    DWORD checkpoint = status.dwCheckPoint;
    // The progress deadline is at least 5 s: a hint of 2000 ms gives 5 s, a hint of 10000 ms gives
    // 10 s.
    auto progressBy = start + std::chrono::milliseconds(std::max<DWORD>(status.dwWaitHint, 5000));
    while (status.dwCurrentState != SERVICE_STOPPED) {
        // Each round sleeps before querying, so even an already-stopping service is checked 100 ms
        // later at the earliest.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!QueryServiceStatus(service.get(), &status)) return LastError();
        const auto now = std::chrono::steady_clock::now();
        // A new checkpoint counts as progress and moves the deadline to now plus the hint.
        if (status.dwCheckPoint != checkpoint) {
            checkpoint = status.dwCheckPoint;
            progressBy = now + std::chrono::milliseconds(std::max<DWORD>(status.dwWaitHint, 5000));
        }
        // Checked before the time limits, so a stop that arrives right at a deadline still counts
        // as success.
        if (status.dwCurrentState == SERVICE_STOPPED) break;
        // Whole seconds, truncated: 12.7 s is shown as 12.
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
        if (now > progressBy) return Failf("the service made no progress in stopping for %d s", waited);
        if (now - start > kStopWaitLimit) return Failf("the service is still stopping after %d s", waited);
    }
    return {};
}

// Unlike installService this one registers an auto-start service with no arguments, sets a
// description, and accepts an existing event-log source.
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
    // The description structure needs a non-const pointer, hence data() on a local copy; the
    // call's result is ignored.
    SERVICE_DESCRIPTIONW text{wideDescription.data()};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
    ApplyRecoveryActions(service.get());
    // A source failure deletes the newly created service, leaving no registration behind.
    if (auto source = SetupEventLogSource(name, true); !source) {
        DeleteService(service.get());
        return Failf("SetupEventLogSource() failed: %s", source.error().message);
    }
    return {};
}

// The service is deleted before the event-log source, so a source error comes after the service is
// already gone.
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
    // The action is checked before the service manager is opened, so an unknown action fails
    // without needing the manager's access rights.
    if (action != "start" && action != "stop" && action != "restart" && action != "install" && action != "uninstall") {
        return Failf("Unknown action %s", action);
    }
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return LastError();
    std::wstring wideName = Wide(name);
    if (action == "start") return StartNamed(manager.get(), wideName);
    if (action == "stop") return StopNamed(manager.get(), wideName);
    // The start runs only if the stop finished; a failed or timed-out stop is returned as it is.
    if (action == "restart") {
        if (auto stopped = StopNamed(manager.get(), wideName); !stopped) return stopped;
        return StartNamed(manager.get(), wideName);
    }
    if (action == "install") return InstallNamed(manager.get(), wideName, displayName, description);
    // Reached only for "uninstall", since every other action has returned above.
    return UninstallNamed(manager.get(), wideName);
}

// --- Running: Ctrl+C in a console, the control dispatcher under the service manager ---

namespace {

// The console control handler and ServiceMain are called by Windows without a context pointer, so the
// state they reach is process-wide; it lives only in this file.
std::mutex interruptMutex;
// Notified whenever interruptsReceived rises, waking WaitForInterrupt and WaitForInterruptFor.
std::condition_variable interrupted;
// Two counters rather than a flag: each raise adds one and each successful wait takes one, so an
// interrupt raised before anyone waits is kept, and two interrupts satisfy two waits.
int interruptsReceived = 0;
int interruptsTaken = 0;

// The count rises and waiters are woken under the lock, so a waiter cannot miss the change between
// checking and sleeping.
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
    // TRUE marks the event as handled, so no further handler, including the default one that ends
    // the process, runs for it.
    return TRUE;
}

// Started by the service manager when the parent process is services.exe. (Asking the dispatcher first
// would block an interactive start for seconds under some systems.)
bool StartedByServiceManager() {
    // One snapshot is walked twice: first to find this process's parent id, then to find that
    // parent's program name.
    DWORD self = GetCurrentProcessId(), parent = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // If no snapshot can be taken, the process is treated as started from a console.
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    }
    bool byServices = false;
    entry.dwSize = sizeof entry;
    // A parent id of 0 skips the second pass, and the result stays false.
    for (BOOL more = Process32FirstW(snapshot, &entry); more && parent != 0; more = Process32NextW(snapshot, &entry)) {
        // Only the program's file name is compared, ignoring case, not its full path.
        if (entry.th32ProcessID == parent) byServices = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
    }
    CloseHandle(snapshot);
    return byServices;
}

// One instance lives on RunUnderServiceManager's stack for the whole run and is reached through
// `current`; mutex guards status, stopRequested and ended, and result carries the outcome back
// after the dispatcher returns.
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
// Set before the dispatcher starts; the handlers below dereference it unchecked, and only
// ReportServiceEnding tests it for null.
ServiceRun* current = nullptr;

// `waitHint` tells the manager how long a pending state may last before it counts the service as hung.
void Report(DWORD state, DWORD accepted = 0, DWORD waitHint = 0) {
    std::lock_guard lock(current->mutex);
    current->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    current->status.dwCurrentState = state;
    current->status.dwControlsAccepted = accepted;
    current->status.dwWaitHint = waitHint;
    // The checkpoint is zero for states without a hint and rises by one with each report that has
    // one; since the running report resets it to zero, a stop-pending run counts from 1 again.
    current->status.dwCheckPoint = waitHint == 0 ? 0 : current->status.dwCheckPoint + 1;
    current->status.dwWin32ExitCode = NO_ERROR;
    SetServiceStatus(current->statusHandle, &current->status);
}

// Called by the dispatcher on its own thread; the stop itself runs on ServiceMain's thread, so the
// handler only records the request and returns.
DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE: {
            std::lock_guard lock(current->mutex);
            // Resends the last status under the lock, so no partly updated status is sent.
            SetServiceStatus(current->statusHandle, &current->status);
            return NO_ERROR;
        }
        case SERVICE_CONTROL_STOP:
        // Shutdown is handled as a stop; the manager sends these only once SERVICE_RUNNING has
        // announced that they are accepted.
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

// A pending state (start or stop), renewed every few seconds with the next checkpoint until the step it
// covers is done, so that a slow start-up (an appliance slow to answer the update check) or a slow stop (the
// last upload) never looks hung to the manager, and "-service stop" sees the stop progress.
class PendingReports {
public:
    // Reports once at once, then a thread repeats the report whenever two seconds pass without
    // done_ being set; the 10 s hint leaves room for several missed renewals.
    explicit PendingReports(DWORD state) : state_(state) {
        Report(state_, 0, kHint);
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!done_) {
                // wait_for with a predicate returns false only on a timeout with done_ still
                // false, which is when a renewal is due.
                if (!changed_.wait_for(lock, std::chrono::seconds(2), [this] { return done_; })) {
                    Report(state_, 0, kHint);
                }
            }
        });
    }
    // done_ is set under the lock and the thread is joined, so no pending report from this object
    // is sent after destruction.
    ~PendingReports() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    PendingReports(const PendingReports&) = delete;
    PendingReports& operator=(const PendingReports&) = delete;

private:
    static constexpr DWORD kHint = 10000;
    const DWORD state_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// The pending reporters are scoped so that each one's thread has ended before the next state is
// reported.
void WINAPI ServiceMain(DWORD, wchar_t**) {
    current->statusHandle = RegisterServiceCtrlHandlerExW(current->name.c_str(), OnServiceControl, nullptr);
    // Without a status handle nothing can be reported to the manager, so the function just
    // returns.
    if (current->statusHandle == nullptr) return;
    {
        PendingReports pending(SERVICE_START_PENDING);
        if (current->prepare && current->prepare() == Prepared::kHandedOver) {
            ReportStopped(0);  // the hand-over helper starts the service again with the new build
            return;
        }
        // The start error is kept in result for RunUnderServiceManager to return, and the manager
        // is told kFatalStartUpExitCode.
        if (auto started = current->start(); !started) {
            current->result = started;
            ReportStopped(kFatalStartUpExitCode);
            return;
        }
    }
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    {
        std::unique_lock lock(current->mutex);
        // The predicate also covers a stop that arrived before the wait began.
        current->changed.wait(lock, [] { return current->stopRequested; });
    }
    {
        // The stop delivers the last interval: up to 15 s of upload after the capture has wound down.
        PendingReports pending(SERVICE_STOP_PENDING);
        current->result = current->stop();
    }
    // The reported exit is 0 whatever the stop returned; its status reaches the caller only
    // through result.
    ReportStopped(0);
}

}  // namespace

// Registers OnConsoleControl for the whole process, so console events reach the interrupt
// counters.
void PrepareInterruptHandling() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

// Blocks until an interrupt is left unconsumed, then consumes exactly one.
void WaitForInterrupt() {
    std::unique_lock lock(interruptMutex);
    interrupted.wait(lock, [] { return interruptsReceived > interruptsTaken; });
    ++interruptsTaken;
}

bool WaitForInterruptFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(interruptMutex);
    // On a timeout nothing is consumed and false is returned; a true return has taken one
    // interrupt.
    if (!interrupted.wait_for(lock, limit, [] { return interruptsReceived > interruptsTaken; })) return false;
    ++interruptsTaken;
    return true;
}

// Repeats the parent-process test on each call.
bool RunningUnderServiceManager() { return StartedByServiceManager(); }

Status RunUnderServiceManager(const std::string& name, const std::function<Prepared()>& prepare,
                              std::function<Status()> start, std::function<Status()> stop) {
    ServiceRun run;
    run.name = Wide(name);
    run.prepare = prepare;
    run.start = std::move(start);
    run.stop = std::move(stop);
    // `current` points at this stack object, so it stays valid only while this function runs.
    current = &run;
    // A registration made by an earlier build gets this build's failure actions; a service without the
    // right to change its own registration keeps what it has.
    (void)SetRecoveryActions(name);
    SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped; it fails at once when the process was not started by
    // the service manager.
    if (!StartServiceCtrlDispatcherW(table)) return LastError();
    return run.result;
}

void ReportServiceEnding(int status) {
    // Does nothing in a console run, before the control handler is registered, or once the stop
    // has already been reported.
    if (current == nullptr || current->statusHandle == nullptr || current->ended) return;
    ReportStopped(status);
}

Status WaitForServiceStopped(const std::string& name, std::chrono::milliseconds limit) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return LastError();
    ScHandle service(OpenServiceW(manager.get(), Wide(name).c_str(), SERVICE_QUERY_STATUS));
    if (!service) return LastError();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    SERVICE_STATUS status{};
    // The status is queried before the deadline is checked, so an already stopped service returns
    // at once and one more query follows the deadline.
    for (;;) {
        if (!QueryServiceStatus(service.get(), &status)) return LastError();
        if (status.dwCurrentState == SERVICE_STOPPED) return {};
        if (std::chrono::steady_clock::now() > deadline) {
            // The limit is shown in whole seconds, e.g. 1500 ms as 1.
            return Failf("the service %s did not stop within %d s", name,
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

Result<ServiceStart> StartServiceAndWait(const std::string& name, std::chrono::milliseconds limit) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return LastError();
    ScHandle service(OpenServiceW(manager.get(), Wide(name).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service) return LastError();
    if (!StartServiceW(service.get(), 0, nullptr)) return LastError();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    SERVICE_STATUS status{};
    for (;;) {
        // Sleeps before each query, since right after StartServiceW the service is still
        // start-pending.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!QueryServiceStatus(service.get(), &status)) return LastError();
        if (status.dwCurrentState == SERVICE_RUNNING) return ServiceStart{true, 0};
        if (status.dwCurrentState == SERVICE_STOPPED) {
            // A stop reported through ReportStopped with a nonzero status gives the service's own
            // code, such as kFatalStartUpExitCode; otherwise the system exit code is returned.
            const bool own = status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR;
            return ServiceStart{false, own ? status.dwServiceSpecificExitCode : status.dwWin32ExitCode};
        }
        // A timeout returns an error rather than a ServiceStart, so callers can tell a
        // still-starting service from one that stopped.
        if (std::chrono::steady_clock::now() > deadline) {
            return Failf("the service %s was still starting after %d s", name,
                         std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        }
    }
}

Status RunServiceRunner(const std::string& name, std::function<Status()> start, std::function<Status()> stop) {
    // In a console the run is start, one interrupt, then stop; a failed start returns without
    // waiting.
    if (!StartedByServiceManager()) {
        if (auto started = start(); !started) return started;
        WaitForInterrupt();
        return stop();
    }
    // No prepare step is passed here, so ServiceMain never takes the hand-over path on this route.
    return RunUnderServiceManager(name, nullptr, std::move(start), std::move(stop));
}

}  // namespace vorn
