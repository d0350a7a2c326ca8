#pragma once
// Start-up of the agent: flags, settings, banner, the choice of mode and the building of the pipeline.
#include <string>
#include <vector>

namespace vorn {

// Runs the agent with the program path and its arguments, as the build `version`, and ends the process
// with its exit status once every queued log message has reached its file. The pipeline lives until the
// process ends.
[[noreturn]] void RunAgent(const std::vector<std::string>& commandLine, const std::string& version);

// Ends the process with `status` once every queued log message has reached its file (when a logger is
// given).
class VornLogger;
[[noreturn]] void EndProcess(int status, VornLogger* logger = nullptr);

}  // namespace vorn
