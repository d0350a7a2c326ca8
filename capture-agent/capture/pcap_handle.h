#pragma once
// The owner of one capture handle.
#include <utility>

#include "capture-agent/capture/pcap_library.h"

namespace vorn {

// An activated (or offline) capture handle; closes it on destruction. Move-only.
class PcapHandle {
public:
    PcapHandle() = default;
    PcapHandle(PcapLibrary* library, pcap_handle* handle) : library_(library), handle_(handle) {}
    PcapHandle(PcapHandle&& other) noexcept { *this = std::move(other); }
    PcapHandle& operator=(PcapHandle&& other) noexcept;
    PcapHandle(const PcapHandle&) = delete;
    PcapHandle& operator=(const PcapHandle&) = delete;
    ~PcapHandle() { reset(); }

    void reset();
    pcap_handle* get() const { return handle_; }
    PcapLibrary* library() const { return library_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    PcapLibrary* library_ = nullptr;
    pcap_handle* handle_ = nullptr;
};

}  // namespace vorn
