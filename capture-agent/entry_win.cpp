#include <windows.h>

#include <string>
#include <vector>

#include "main.h"

namespace {

std::string ToUtf8(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> commandLine;
    for (int i = 0; i < argc; ++i) commandLine.push_back(ToUtf8(argv[i]));
    vorn::EndProcess(vorn::RunAgent(commandLine));
}
