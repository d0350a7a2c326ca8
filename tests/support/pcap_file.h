#pragma once
// Writes classic pcap files (microsecond times, host byte order), frame by frame.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace testing_support {

class PcapFileWriter {
public:
    PcapFileWriter(const std::filesystem::path& path, int linkType, std::uint32_t snapLength = 65535)
        : file_(std::fopen(path.c_str(), "wb")) {
        if (file_ == nullptr) return;
        put32(0xa1b2c3d4);
        put16(2);
        put16(4);
        put32(0);  // time zone
        put32(0);  // accuracy
        put32(snapLength);
        put32(static_cast<std::uint32_t>(linkType));
    }
    ~PcapFileWriter() {
        if (file_ != nullptr) std::fclose(file_);
    }
    PcapFileWriter(const PcapFileWriter&) = delete;
    PcapFileWriter& operator=(const PcapFileWriter&) = delete;

    explicit operator bool() const { return file_ != nullptr; }
    std::FILE* file() const { return file_; }

    // One record: the first `captured` bytes of a frame that was `length` bytes long on the wire.
    void Write(const std::uint8_t* frame, std::uint32_t captured, std::uint32_t length, std::uint32_t seconds,
               std::uint32_t microseconds = 0) {
        put32(seconds);
        put32(microseconds);
        put32(captured);
        put32(length);
        std::fwrite(frame, 1, captured, file_);
    }

private:
    void put32(std::uint32_t v) { std::fwrite(&v, 4, 1, file_); }
    void put16(std::uint16_t v) { std::fwrite(&v, 2, 1, file_); }

    std::FILE* file_;
};

// A whole file of frames, captured in full, one second apart from a time far in the past.
inline void WritePcap(const std::filesystem::path& path, int linkType,
                      const std::vector<std::vector<std::uint8_t>>& frames) {
    PcapFileWriter writer(path, linkType);
    std::uint32_t seconds = 1000000000;
    for (const auto& frame : frames) {
        const auto size = static_cast<std::uint32_t>(frame.size());
        writer.Write(frame.data(), size, size, seconds++);
    }
}

}  // namespace testing_support
