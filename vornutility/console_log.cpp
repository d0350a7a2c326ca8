#include "vornutility/console_log.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "vornutility/time_text.h"

namespace vorn {

void ConsoleLogLine(const std::string& message) {
    std::string line = ConsoleTimeLocal(std::chrono::system_clock::now()) + " " + message;
    if (!line.ends_with('\n')) line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace vorn
