#pragma once
// What the Windows service files share: the owner of a service-manager handle, the last Windows error as
// an Error, and the two registration steps that the "service" flag's install and uninstall run.
#include <windows.h>

#include <string>

#include "vornutility/error.h"
#include "vornutility/win_text.h"

namespace vorn {

inline std::unexpected<Error> LastError() { return Fail(WindowsErrorText(GetLastError())); }

// Owns a service control manager or service handle.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    ~ScHandle() {
        if (handle_ != nullptr) CloseServiceHandle(handle_);
    }
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// Registers the service `name` to start automatically with this executable, its description, failure
// actions and event-log source; or removes the service and its event-log source.
[[nodiscard]] Status InstallNamed(SC_HANDLE manager, const std::wstring& name, const std::string& displayName,
                                  const std::string& description);
[[nodiscard]] Status UninstallNamed(SC_HANDLE manager, const std::wstring& name);

}  // namespace vorn
