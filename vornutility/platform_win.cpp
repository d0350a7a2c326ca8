#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "vornutility/platform.h"
#include "vornutility/win_text.h"

namespace vorn {

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    LocalTime local;
    localtime_s(&local.fields, &seconds);
    std::tm copy = local.fields;
    // _mkgmtime reads the local fields as if they were UTC; the difference is the zone's offset.
    local.utc_offset_seconds = static_cast<int>(_mkgmtime(&copy) - seconds);
    return local;
}

// Windows shows thread descriptions only from Windows 10 on, through a call older hosts lack; the names
// serve the Linux tools, so they are left out here.
void NameThisThread(const char*) {}

bool ProcessWideBarrier() {
    FlushProcessWriteBuffers();
    return true;
}

std::string StackTraceText() {
    void* frames[64];
    USHORT count = CaptureStackBackTrace(0, 64, frames, nullptr);
    std::string text;
    char line[64];
    for (USHORT i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "#%u %p\n", static_cast<unsigned>(i), frames[i]);
        text += line;
    }
    return text;
}

void OwnedFile::close() {
    if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // for a lock's file, this releases the lock
    handle_ = kNone;
}

Result<AppendFile> AppendFile::Open(const std::filesystem::path& path, unsigned, bool*) {
    // Files inherit the folder's access list here; the agent's folders are restricted where it makes them.
    // A link in the file's place is opened as itself, not followed, and refused.
    HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Fail("open " + PathText(path) + ": " + WindowsErrorText(GetLastError()));
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) &&
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(handle);
        return Fail("open " + PathText(path) + ": it is a link, which is not followed");
    }
    return AppendFile(OwnedFile(reinterpret_cast<std::intptr_t>(handle)));
}

Status AppendFile::Write(std::string_view data) {
    if (!file_.open()) return Fail("write: file is not open");
    while (!data.empty()) {
        DWORD written = 0;
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        if (!WriteFile(reinterpret_cast<HANDLE>(file_.get()), data.data(), chunk, &written, nullptr)) {
            return Fail("write: " + WindowsErrorText(GetLastError()));
        }
        data.remove_prefix(written);
    }
    return {};
}

Status WriteNewFileDurably(const std::filesystem::path& path, std::string_view data) {
    // CREATE_NEW fails on any existing name, a link included. The folder's permissions apply.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return Fail("create " + PathText(path) + ": " + WindowsErrorText(GetLastError()));
    auto failed = [&](const char* step) {
        Status status = Fail(std::string(step) + " " + PathText(path) + ": " + WindowsErrorText(GetLastError()));
        CloseHandle(handle);
        return status;
    };
    while (!data.empty()) {
        DWORD written = 0;
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        if (!WriteFile(handle, data.data(), chunk, &written, nullptr) || written == 0) return failed("write");
        data.remove_prefix(written);
    }
    if (!FlushFileBuffers(handle)) return failed("flush");
    if (!CloseHandle(handle)) return Fail("close " + PathText(path) + ": " + WindowsErrorText(GetLastError()));
    return {};
}

namespace {

// Opens `path` as itself (a link in its place is refused, not followed).
HANDLE OpenNoFollow(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
                    std::string& error) {
    HANDLE handle = CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = "open " + PathText(path) + ": " + WindowsErrorText(GetLastError());
        return handle;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(handle);
        error = "open " + PathText(path) + ": not a regular file";
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

Status ReadFileNoFollow(const std::filesystem::path& path, std::uint64_t maxBytes, std::string& content) {
    std::string error;
    HANDLE handle = OpenNoFollow(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, error);
    if (handle == INVALID_HANDLE_VALUE) return Fail(error);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size) || static_cast<std::uint64_t>(size.QuadPart) > maxBytes ||
        static_cast<std::uint64_t>(size.QuadPart) > SIZE_MAX) {
        CloseHandle(handle);
        return Fail("read " + PathText(path) + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
    content.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < content.size()) {
        DWORD chunk = content.size() - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(content.size() - done);
        DWORD got = 0;
        if (!ReadFile(handle, content.data() + done, chunk, &got, nullptr) || got == 0) break;
        done += got;
    }
    CloseHandle(handle);
    if (done != content.size()) return Fail("read " + PathText(path) + ": the file is shorter than it was");
    return {};
}

Result<FileLock> FileLock::TryExclusive(const std::filesystem::path& path, bool* heldElsewhere) {
    if (heldElsewhere != nullptr) *heldElsewhere = false;
    std::string error;
    HANDLE handle =
        OpenNoFollow(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, error);
    if (handle == INVALID_HANDLE_VALUE) return Fail(error);
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (heldElsewhere != nullptr) *heldElsewhere = code == ERROR_LOCK_VIOLATION;
        return Fail("lock " + PathText(path) + ": " + WindowsErrorText(code));
    }
    return FileLock(OwnedFile(reinterpret_cast<std::intptr_t>(handle)));
}

// An open file cannot be removed, nor the folder that holds it: the lock stays where it was taken.
bool FileLock::HeldAt(const std::filesystem::path&) const { return file_.open(); }

// Files carry an access list instead of an owner and modes: the agent's folders inherit the protected
// list the installer sets on its data folder.
Status CheckOwnedByThisUser(const std::filesystem::path&, bool) { return {}; }

bool IsLink(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Status ReplaceKeepingAccess(const std::filesystem::path& replacement, const std::filesystem::path& target) {
    // ReplaceFileW keeps the replaced file's owner, access list and attributes on the one that takes its name.
    if (!ReplaceFileW(target.wstring().c_str(), replacement.wstring().c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                      nullptr, nullptr)) {
        return Fail("replace " + PathText(target) + ": " + WindowsErrorText(GetLastError()));
    }
    return {};
}

Status RestrictToAdministrators(const std::filesystem::path& path) {
    // Full control for SYSTEM and Administrators, inherited by files and folders, nothing from the parent.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return Fail("access list: " + WindowsErrorText(GetLastError()));
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL list = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
    std::wstring name = path.wstring();
    DWORD result = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, list, nullptr);
    LocalFree(descriptor);
    if (result != ERROR_SUCCESS) return Fail("set access of " + PathText(path) + ": " + WindowsErrorText(result));
    return {};
}

}  // namespace vorn
