#pragma once
// What self-update needs of the operating system: the running program's own file, file replacement,
// and starting a process with this one's standard streams. One implementation per platform.
#include <string>
#include <string_view>
#include <vector>

#include "vornutility/error.h"

namespace vorn {

// The running program's own file, as the operating system reports it.
[[nodiscard]] Result<std::string> RunningExecutablePath();

// Creates or empties `path` and writes `bytes` to it (permission bits 0755 where the platform has them).
[[nodiscard]] Status WriteExecutable(const std::string& path, std::string_view bytes);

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
