#pragma once
// The console log line: local date and time, a blank and the message, on standard error.
#include <string>

namespace vorn {

void ConsoleLogLine(const std::string& message);

}  // namespace vorn
