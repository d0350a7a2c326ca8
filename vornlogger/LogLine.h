#pragma once
// Where a log call came from. The level operations take it as a defaulted argument, so the compiler
// records the calling file and line at each call site instead of a stack walk at run time.
#include <source_location>
#include <string_view>

namespace vorn {

struct CallerLocation {
    const char* file = "???";
    int line = 0;

    static constexpr CallerLocation From(const std::source_location& location) {
        return {location.file_name(), static_cast<int>(location.line())};
    }
};

// The base name of a source path ("???" when unknown).
std::string_view BaseFileName(const char* path);

}  // namespace vorn
