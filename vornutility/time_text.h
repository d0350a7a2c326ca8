#pragma once
// The two time layouts of the agent's output.
#include <chrono>
#include <string>

namespace vorn {

// RFC 3339 at whole seconds in the local zone: 2019-06-01T09:30:00+02:00, or ...Z at offset zero.
std::string Rfc3339Local(std::chrono::system_clock::time_point when);

// The console line stamp in the local zone: 2019/03/01 14:05:09.
std::string ConsoleTimeLocal(std::chrono::system_clock::time_point when);

}  // namespace vorn
