// Prints what the service manager holds for a service: "state=N exit=W specific=S" (the values of
// SERVICE_STATUS), for the wine scripts, whose sc.exe has no "query".
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv);
int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: service-probe NAME\n");
        return 2;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, argv[1], SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    if (service == nullptr || !QueryServiceStatus(service, &status)) {
        std::fprintf(stderr, "service-probe: Windows error %lu\n", GetLastError());
        return 1;
    }
    std::printf("state=%lu exit=%lu specific=%lu\n", status.dwCurrentState, status.dwWin32ExitCode,
                status.dwServiceSpecificExitCode);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
}
