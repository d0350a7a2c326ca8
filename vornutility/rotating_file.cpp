#include "vornutility/rotating_file.h"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "vornutility/error.h"
#include "vornutility/platform.h"

namespace vorn {
namespace {

std::filesystem::path Numbered(const std::filesystem::path& path, int number) {
    auto numbered = path;
    numbered += "." + std::to_string(number);
    return numbered;
}

std::filesystem::path BesideName(const std::filesystem::path& path) {
    auto beside = path;
    beside.replace_filename(path.stem().string() + ".agent" + path.extension().string());
    return beside;
}

}  // namespace

bool IsFileOrRotation(std::string_view fileName, std::string_view name) {
    if (!fileName.starts_with(name)) return false;
    std::string_view number = fileName.substr(name.size());
    if (number.empty()) return true;
    if (number.size() < 2 || number.front() != '.') return false;
    number.remove_prefix(1);
    return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<RotatingFile> RotatingFile::Open(const std::filesystem::path& path, unsigned mode, std::uint64_t maxBytes,
                                        int keptFiles) {
    bool foreign = false;
    auto file = AppendFile::Open(path, mode, &foreign);
    std::filesystem::path opened = path;
    std::string refused;
    if (!file && foreign) {
        // Someone else's file in our file's place: the agent writes a file of its own beside it instead.
        refused = file.error().message;
        opened = BesideName(path);
        file = AppendFile::Open(opened, mode);
        if (!file) return Fail(refused + "; " + file.error().message);
    }
    if (!file) return std::unexpected(file.error());
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(opened, error);  // appended to across runs
    RotatingFile rotating(opened, mode, maxBytes, keptFiles < 0 ? 1 : keptFiles, std::move(*file), error ? 0 : size);
    rotating.refused_ = std::move(refused);
    return rotating;
}

RotatingFile::RotatingFile(std::filesystem::path path, unsigned mode, std::uint64_t maxBytes, int keptFiles,
                           AppendFile file, std::uint64_t size)
    : path_(std::move(path)),
      mode_(mode),
      maxBytes_(maxBytes),
      keptFiles_(keptFiles),
      file_(std::move(file)),
      size_(size) {}

Status RotatingFile::Write(std::string_view line) {
    if (maxBytes_ != 0 && size_ != 0 && size_ + line.size() > maxBytes_) {
        if (auto rotated = rotate(); !rotated) return rotated;
    }
    if (!file_) return Fail("write " + PathText(path_) + ": the file could not be begun again");
    if (auto written = file_->Write(line); !written) return written;
    size_ += line.size();
    return {};
}

bool RotatingFile::Removed() const {
    std::error_code error;
    return std::filesystem::symlink_status(path_, error).type() == std::filesystem::file_type::not_found;
}

Status RotatingFile::Reopen() {
    file_.reset();
    std::error_code error;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), error);
    auto file = AppendFile::Open(path_, mode_);
    if (!file) return std::unexpected(file.error());
    file_ = std::move(*file);
    size_ = 0;
    return {};
}

Status RotatingFile::rotate() {
    file_.reset();  // closed first: Windows renames no open file
    std::error_code error;
    auto remove = [&](const std::filesystem::path& file) {
        if (std::filesystem::remove(file, error) && onRemoved_) onRemoved_(file);
    };
    // Every file kept: the numbers in use shift up by one, the highest first.
    int highest = keptFiles_ - 1;
    if (keptFiles_ == 0) {
        highest = 1;
        while (std::filesystem::exists(Numbered(path_, highest), error)) ++highest;
    } else if (keptFiles_ > 1) {
        remove(Numbered(path_, keptFiles_ - 1));
    }
    for (int number = highest - 1; number >= 1; --number) {
        std::filesystem::rename(Numbered(path_, number), Numbered(path_, number + 1), error);
    }
    if (keptFiles_ != 1) {
        std::filesystem::rename(path_, Numbered(path_, 1), error);
    } else {
        remove(path_);
    }
    auto file = AppendFile::Open(path_, mode_);
    if (!file) return std::unexpected(file.error());
    file_ = std::move(*file);
    size_ = 0;
    return {};
}

}  // namespace vorn
