#include <windows.h>

#include <string>
#include <vector>

#include "capture-agent/main.h"
#include "capture-agent/version.h"
#include "vornutility/win_text.h"

// The wide-character entry point of a -municode program: arguments arrive as UTF-16.
int wmain(int argc, wchar_t** argv);

namespace {

// DLLs the process loads by name come from System32 only, never from the working directory or PATH (the
// agent runs as LocalSystem). Hosts without the call (Windows 7 before KB2533623) keep the default order.
void LimitDllSearchToSystem32() {
    using SetDirectories = BOOL(WINAPI*)(DWORD);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    auto set =
        reinterpret_cast<SetDirectories>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
    if (set != nullptr) set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    LimitDllSearchToSystem32();
    std::vector<std::string> commandLine;
    for (int i = 0; i < argc; ++i) commandLine.push_back(vorn::Narrow(argv[i]));
    vorn::RunAgent(commandLine, vorn::BuildVersion());
}
