#include <windows.h>

#include <string>
#include <vector>

#include "capture-agent/main.h"
#include "capture-agent/version.h"
#include "vornutility/win_text.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> commandLine;
    for (int i = 0; i < argc; ++i) commandLine.push_back(vorn::Narrow(argv[i]));
    vorn::RunAgent(commandLine, vorn::BuildVersion());
}
