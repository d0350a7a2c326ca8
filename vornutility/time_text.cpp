#include "vornutility/time_text.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "vornutility/platform.h"

namespace vorn {

std::string Rfc3339Local(std::chrono::system_clock::time_point when) {
    LocalTime local = ToLocalTime(when);
    const std::tm& t = local.fields;
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string text(buffer, static_cast<std::size_t>(length));
    if (local.utc_offset_seconds == 0) return text + "Z";
    int offsetMinutes = std::abs(local.utc_offset_seconds) / 60;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", local.utc_offset_seconds < 0 ? '-' : '+', offsetMinutes / 60,
                  offsetMinutes % 60);
    return text + buffer;
}

std::string ConsoleTimeLocal(std::chrono::system_clock::time_point when) {
    const std::tm t = ToLocalTime(when).fields;
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace vorn
