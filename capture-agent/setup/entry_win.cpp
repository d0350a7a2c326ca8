#include <windows.h>

#include <string>
#include <vector>

#include "capture-agent/setup/setup_steps.h"
#include "vornutility/win_text.h"

// The wide-character entry point of a -municode program: arguments arrive as UTF-16.
int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
    // DLLs loaded by name come from System32 only: the installer runs this program as LocalSystem.
    using SetDirectories = BOOL(WINAPI*)(DWORD);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll"); kernel != nullptr) {
        auto set = reinterpret_cast<SetDirectories>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
        if (set != nullptr) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    std::vector<std::string> commandLine;
    for (int i = 0; i < argc; ++i) commandLine.push_back(vorn::Narrow(argv[i]));
    return vorn::RunSetupProgram(commandLine);
}
