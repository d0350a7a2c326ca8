#pragma once
// Start-up of the agent: flags, settings, banner, the choice of mode and the building of the pipeline.
#include <string>
#include <vector>

namespace vorn {

extern const char* const version;
extern const char* const agent_type;

// Runs the agent with the program path and its arguments; returns the exit status. Fatal stops end the
// process from inside, after the log has been written out.
int RunAgent(const std::vector<std::string>& commandLine);

// Ends the process with `status` once every queued log message has reached its file.
[[noreturn]] void EndProcess(int status);

}  // namespace vorn
