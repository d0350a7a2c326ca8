#pragma once
// Starts a program with arguments in a directory and collects its output and exit status.
#include <sys/types.h>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

class Process {
public:
    Process(const std::vector<std::string>& command, const std::string& directory);
    ~Process();
    void Signal(int signal) const;
    // Waits for the end (killing the process after `timeoutSeconds`) and returns what it printed.
    ProcessResult Wait(int timeoutSeconds = 30);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Runs to the end.
ProcessResult Run(const std::vector<std::string>& command, const std::string& directory, int timeoutSeconds = 30);

}  // namespace testing_support
