#include "capture-agent/capture/pcap_handle.h"

namespace vorn {

PcapHandle& PcapHandle::operator=(PcapHandle&& other) noexcept {
    if (this != &other) {
        reset();
        library_ = other.library_;
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

void PcapHandle::reset() {
    if (handle_ != nullptr) library_->close(handle_);
    handle_ = nullptr;
}

}  // namespace vorn
