#pragma once
// The few operating-system services the shared code needs. Each platform implements them in a file of
// its own (platform_posix.cpp, platform_win.cpp); the build picks one.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "vornutility/error.h"

namespace vorn {

struct LocalTime {
    std::tm fields{};            // calendar fields in the local zone
    int utc_offset_seconds = 0;  // east of UTC is positive
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point when);

// The current thread's call stack as text, one frame a line; empty when it cannot be read.
std::string StackTraceText();

// Names the calling thread for the system's tools (top -H, /proc, debuggers); at most 15 characters.
void NameThisThread(const char* name);

// Makes every other running thread of the process pass a full memory barrier before this returns, so a
// thread that only orders its own accesses with a compiler barrier still pairs with this thread's fence
// (an asymmetric fence). It is a system call that costs microseconds: for rare paths such as falling
// into a long sleep. False when the system offers none.
[[nodiscard]] bool ProcessWideBarrier();

// Writes `data` to a new file at `path`, which must not exist yet (nor a link under that name, which is not
// followed), readable and writable by the owner only where files have modes, and flushes it to the disk
// before it is closed.
[[nodiscard]] Status WriteNewFileDurably(const std::filesystem::path& path, std::string_view data);

// Makes the folder `path` readable and writable only by the system account and the Administrators group
// (Windows: a protected access list that files and folders made inside inherit), or by its owner alone
// (0700) where files have modes. For a folder that holds a password.
[[nodiscard]] Status RestrictToAdministrators(const std::filesystem::path& path);

// True when `path` itself is a link (a symbolic link, or on Windows any reparse point such as a junction):
// what the caller would reach through it lies elsewhere. False when it is anything else or is missing.
[[nodiscard]] bool IsLink(const std::filesystem::path& path);

// Puts the file `replacement` in the place of the existing file `target` in one step, and gives it the
// owner and the access of `target` (owner, group and mode where files have them; the owner and access list
// on Windows), so that whoever could read the file before still can.
[[nodiscard]] Status ReplaceKeepingAccess(const std::filesystem::path& replacement,
                                          const std::filesystem::path& target);

// Reads the whole file at `path` into `content`, not through a link in its place, and only when it holds
// at most `maxBytes` (checked before anything is read).
[[nodiscard]] Status ReadFileNoFollow(const std::filesystem::path& path, std::uint64_t maxBytes, std::string& content);

// Fails, naming the owner and the mode, when `path` is not owned by this process's user or when others
// (its group, or everyone) may write it: what another local user made or may change is not to be trusted,
// as ssh treats its keys. A link in the path's place is judged itself unless `followLink`. Where files have
// no owner and modes (Windows: the folder's access list, which the installer protects) it passes.
[[nodiscard]] Status CheckOwnedByThisUser(const std::filesystem::path& path, bool followLink = false);

// An open file of the operating system (a descriptor on POSIX, a HANDLE on Windows), closed on
// destruction. Move-only; FileLock and AppendFile each hold one.
class OwnedFile {
public:
    OwnedFile() = default;
    explicit OwnedFile(std::intptr_t handle) : handle_(handle) {}
    OwnedFile(OwnedFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
    OwnedFile& operator=(OwnedFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, kNone);
        }
        return *this;
    }
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
    ~OwnedFile() { close(); }

    [[nodiscard]] std::intptr_t get() const { return handle_; }
    [[nodiscard]] bool open() const { return handle_ != kNone; }

private:
    static constexpr std::intptr_t kNone = -1;
    void close();  // not retried on EINTR: the descriptor is gone either way
    std::intptr_t handle_ = kNone;
};

// An exclusive lock on a file, held until destruction (flock on POSIX, LockFileEx on Windows); the
// system drops it when the process ends, however it ends. Move-only.
class FileLock {
public:
    FileLock() = default;

    // Creates `path` if needed (not through a link) and locks it without waiting; fails when another
    // process holds the lock (`heldElsewhere` then set, when given) or the file cannot be made or opened.
    [[nodiscard]] static Result<FileLock> TryExclusive(const std::filesystem::path& path,
                                                       bool* heldElsewhere = nullptr);
    // True while the locked file is still the one at `path`: false once it (or its folder) was removed
    // or replaced, when the lock no longer keeps anyone out.
    [[nodiscard]] bool HeldAt(const std::filesystem::path& path) const;

private:
    explicit FileLock(OwnedFile file) : file_(std::move(file)) {}
    OwnedFile file_;
};

// A file opened for appending, written with one system call per Write so a line reaches the
// operating system whole. Move-only; closes on destruction.
class AppendFile {
public:
    AppendFile() = default;

    // Opens or creates `path`; `mode` is the permission bits where the platform has them. Where files have
    // owners and modes, a file another user owns or others may write is refused (someone else's file,
    // planted for the agent to append to), and `*foreign` is set when given.
    [[nodiscard]] static Result<AppendFile> Open(const std::filesystem::path& path, unsigned mode,
                                                 bool* foreign = nullptr);

    [[nodiscard]] Status Write(std::string_view data);

private:
    explicit AppendFile(OwnedFile file) : file_(std::move(file)) {}
    OwnedFile file_;
};

// Paths travel as UTF-8 text; these convert without the platform's narrow code page getting involved.
inline std::filesystem::path Utf8Path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string PathText(const std::filesystem::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace vorn
