#include "vornlogger/LogLine.h"
#include <string_view>

namespace vorn {

std::string_view BaseFileName(const char* path) {
    if (path == nullptr || *path == '\0') return "???";
    std::string_view text(path);
    auto slash = text.find_last_of("/\\");
    return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace vorn
