#include <windows.h>

#include <string>
#include <vector>

#include "capture-agent/main.h"
#include "capture-agent/version.h"
#include "vornutility/win_text.h"

// The wide-character entry point of a -municode program: arguments arrive as UTF-16.
int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> commandLine;
    for (int i = 0; i < argc; ++i) commandLine.push_back(vorn::Narrow(argv[i]));
    vorn::RunAgent(commandLine, vorn::BuildVersion());
}
