// An offered build that passes the trial run (it answers -version with a banner) and then behaves as the
// file "probation-mode" beside it says (driven by scripts/test-wine-service-run and scripts/test-wine-update):
//   crash   run as the service, reports running and ends a second later without reporting stopped, as a
//           crash does
//   hang    run as the service, reports running, then never reports its first interval and takes no stop
//           request
//   silent  reports nothing to anyone and never ends (in a console)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
std::string mode;

DWORD WINAPI OnControl(DWORD, DWORD, void*, void*) { return NO_ERROR; }  // deaf to every request

void WINAPI Main(DWORD, wchar_t**) {
    statusHandle = RegisterServiceCtrlHandlerExW(L"VornNetflow", OnControl, nullptr);
    if (statusHandle == nullptr) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_RUNNING;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    SetServiceStatus(statusHandle, &status);
    if (mode == "crash") {
        Sleep(1000);
        ExitProcess(3);
    }
    Sleep(INFINITE);
}

}  // namespace

int wmain(int argc, wchar_t** argv);
int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"-version") == 0) {
            std::puts("Varnex packet capture version: 99.99.99.6");
            return 0;
        }
    }
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    folder.resize(folder.find_last_of(L'\\') + 1);
    std::ifstream(std::filesystem::path(folder + L"probation-mode")) >> mode;
    if (mode == "silent") Sleep(INFINITE);
    wchar_t name[] = L"VornNetflow";
    SERVICE_TABLE_ENTRYW table[] = {{name, Main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
