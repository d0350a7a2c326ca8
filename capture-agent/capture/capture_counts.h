#pragma once
// What a capture device has seen: libpcap's counters and the frames that did not decode.
#include <cstdint>

namespace vorn {

// What a capture device has seen since its sniffer started: libpcap's counters (summed over every handle
// the sniffer opened) and the frames that did not decode.
struct CaptureCounts {
    std::uint64_t received = 0;
    std::uint64_t kernelDrops = 0;
    std::uint64_t interfaceDrops = 0;
    std::uint64_t decodeErrors = 0;

    CaptureCounts& operator+=(const CaptureCounts& other) {
        received += other.received;
        kernelDrops += other.kernelDrops;
        interfaceDrops += other.interfaceDrops;
        decodeErrors += other.decodeErrors;
        return *this;
    }
    CaptureCounts operator-(const CaptureCounts& other) const {
        return {received - other.received, kernelDrops - other.kernelDrops, interfaceDrops - other.interfaceDrops,
                decodeErrors - other.decodeErrors};
    }
};

}  // namespace vorn
