#pragma once
// A file written a whole line at a time that is rotated by size: when the next line would take it past
// its bound, NAME becomes NAME.1 (NAME.1 becomes NAME.2, and so on; the oldest beyond the number kept is
// removed) and a new NAME is begun. A line is never split between files, so the files read in order
// (NAME.<kept-1> ... NAME.1, NAME) give every line kept, in order.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornutility/error.h"
#include "vornutility/platform.h"

namespace vorn {

// True when `fileName` is `name` itself or one of its rotated files (`name`.1, `name`.2, ...).
[[nodiscard]] bool IsFileOrRotation(std::string_view fileName, std::string_view name);

class RotatingFile {
public:
    // `maxBytes` 0: no bound. `keptFiles` counts NAME itself; 0 keeps every file (rotation only splits).
    // `mode` as for AppendFile. When NAME is a file another user owns or others may write, it is left
    // alone and STEM.agent.EXT beside it is written instead (Refused() says why).
    [[nodiscard]] static Result<RotatingFile> Open(const std::filesystem::path& path, unsigned mode,
                                                   std::uint64_t maxBytes, int keptFiles);

    // Called with the name of each file a rotation removes to stay within the files kept.
    void OnRemoved(std::function<void(const std::filesystem::path&)> removed) { onRemoved_ = std::move(removed); }

    [[nodiscard]] Status Write(std::string_view line);

    // True when the file is no longer where it was opened (removed, or its folder removed): lines
    // written would go nowhere anyone reads.
    [[nodiscard]] bool Removed() const;
    // Makes the folder and the file again and writes on there.
    [[nodiscard]] Status Reopen();
    const std::filesystem::path& path() const { return path_; }
    // Why the file asked for was not used and path() was opened instead; empty when it was used.
    const std::string& Refused() const { return refused_; }

private:
    RotatingFile(std::filesystem::path path, unsigned mode, std::uint64_t maxBytes, int keptFiles, AppendFile file,
                 std::uint64_t size);
    [[nodiscard]] Status rotate();

    std::filesystem::path path_;
    unsigned mode_;
    std::uint64_t maxBytes_;
    int keptFiles_;
    std::optional<AppendFile> file_;
    std::uint64_t size_;
    std::function<void(const std::filesystem::path&)> onRemoved_;
    std::string refused_;
};

}  // namespace vorn
