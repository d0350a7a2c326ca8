#pragma once
// What self-update needs of the operating system: the running program's own file, file replacement,
// and starting a process with this one's standard streams. One implementation per platform.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornutility/error.h"

namespace vorn {

// The running program's own file, as the operating system reports it.
[[nodiscard]] Result<std::string> RunningExecutablePath();

// Creates `path`, which must not exist (a link of that name is not followed), writes `bytes` to it,
// flushes it to the disk and closes it; permission bits 0755 where the platform has them.
[[nodiscard]] Status WriteExecutable(const std::string& path, std::string_view bytes);

// What an executable of this very build looks like.
struct ExecutableKind {
    enum Format { kElf, kPe } format = kElf;
    std::uint16_t machine = 0;  // ELF e_machine, or the PE file header's Machine
    bool wide = false;          // ELFCLASS64, or PE32+
};
[[nodiscard]] ExecutableKind ThisBuildsExecutable();

// Runs `program` with `arguments` (the first being the program) and waits up to `limit` for it to end,
// collecting its standard output; a program that outlasts the limit is killed and is an error.
struct RunOutcome {
    int status = -1;
    std::string output;
};
[[nodiscard]] Result<RunOutcome> RunAndWait(const std::string& program, const std::vector<std::string>& arguments,
                                            std::chrono::milliseconds limit);

[[nodiscard]] Status RenameFile(const std::string& from, const std::string& to);
[[nodiscard]] Status RemoveFile(const std::string& path);
// Marks a file hidden (Windows); elsewhere there is nothing to do.
[[nodiscard]] Status HideFile(const std::string& path);

// A new build started by StartNewBuild, watched through its probation.
class NewBuildProcess {
public:
    virtual ~NewBuildProcess() = default;
    enum class Verdict {
        kRunning,     // it reported that its capture started (ReportRunningToStarter)
        kDelivered,   // it reported that its first interval was delivered or kept (ReportIntervalToStarter)
        kWatching,    // it reported that it watches a still newer build of its own (ReportWatchingToStarter)
        kHandedOver,  // it reported that such a build passed its probation (ReportHandedOverToStarter)
        kEnded,       // it ended
        kSilent,      // none of these within the limit
    };
    struct Outcome {
        Verdict verdict = Verdict::kSilent;
        int status = -1;  // the exit status when it ended
    };
    // Waits up to `limit` for a report or the end of the process. After the interval report only the end
    // can come.
    [[nodiscard]] virtual Outcome Wait(std::chrono::milliseconds limit) = 0;
    // Passes a stop request on: SIGTERM on POSIX (the new build has a process group of its own, so a
    // terminal's Ctrl+C reaches only this process); on Windows it shares this process's console and has
    // had the same console event already.
    virtual void Stop() = 0;
    // Ends it at once and waits for its end.
    virtual void Kill() = 0;
};

// Starts `program` with `arguments` (the first being the program as typed), inheriting the environment,
// the working directory and the standard streams, and a channel on which it reports that it runs.
[[nodiscard]] Result<std::unique_ptr<NewBuildProcess>> StartNewBuild(const std::string& program,
                                                                     const std::vector<std::string>& arguments);

// In a process started by StartNewBuild: takes the report channel out of the environment. Called before
// any thread starts, so that no process started later inherits it.
void TakeStarterChannel();

// Tells the process that started this one with StartNewBuild that this one runs; after the first call, or
// with no process waiting, it does nothing.
void ReportRunningToStarter();

// Tells that process (or, under the service manager, the hand-over helper: OpenServiceProbationSignal) that
// this one has delivered or kept its first interval since its capture started, the second sign of life its
// probation asks for; after the first call, or with nobody waiting, it does nothing.
void ReportIntervalToStarter();

// Tells that process that this one has started a still newer build and watches its probation, so that it
// waits longer for the running report; with no process waiting it does nothing.
void ReportWatchingToStarter();

// Tells that process that the still newer build has passed its probation and runs in place of this one,
// which now ends; after the first call (or ReportRunningToStarter), or with no process waiting, it does
// nothing.
void ReportHandedOverToStarter();

// The hand-over helper's side of a probation under the service manager, where the new build is not its
// child and has no channel from it: a named signal of the service that only an administrator (or the
// service's own account) can make or raise, and that the new build raises with ReportIntervalToStarter.
class ServiceProbationSignal {
public:
    virtual ~ServiceProbationSignal() = default;
    // Waits up to `limit` for the new build's report; true once it came.
    [[nodiscard]] virtual bool Wait(std::chrono::milliseconds limit) = 0;
};

// Makes the signal of the service `service`, before the service is started with the new build.
[[nodiscard]] Result<std::unique_ptr<ServiceProbationSignal>> MakeServiceProbationSignal(const std::string& service);

// In a process run by the service manager as `service`: takes the signal a hand-over helper made for it, so
// that ReportIntervalToStarter raises it; without one it does nothing.
void OpenServiceProbationSignal(const std::string& service);

// Starts `program` with `arguments`, detached from this process, with `variable`=`value` added to its
// environment; it outlives this process.
[[nodiscard]] Status StartDetached(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::string& variable, const std::string& value);

// The value of the environment variable `name`, which is removed (so that no process started later sees
// it); none when it is not set. Called before any thread starts.
[[nodiscard]] std::optional<std::string> TakeEnvironmentVariable(const std::string& name);

// The platform word of the update request: "linux_amd64", "windows_x64", "windows_386", ...
std::string UpdatePlatformText();

}  // namespace vorn
