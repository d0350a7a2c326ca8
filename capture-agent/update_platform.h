#pragma once
// What self-update needs of the operating system: the running program's own file, file replacement,
// and starting a process with this one's standard streams. One implementation per platform.
#include <chrono>
#include <cstdint>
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

// Starts `program` with `arguments` (the first being the program as typed), inheriting the environment,
// the working directory and the standard streams. Does not wait.
[[nodiscard]] Status StartProcess(const std::string& program, const std::vector<std::string>& arguments);

// The platform word of the update request: "linux_amd64", "windows_x64", "windows_386", ...
std::string UpdatePlatformText();

}  // namespace vorn
