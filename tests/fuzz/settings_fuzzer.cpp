// libFuzzer target for the settings document: any bytes, read as the settings file is. Decoding either
// gives settings or an error; it never crashes, hangs or throws.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "capture-agent/pcap_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream input(std::string(reinterpret_cast<const char*>(data), size));
    auto decoded = vorn::DecodePcapSettings(input);
    if (!decoded && decoded.error().message.empty()) __builtin_trap();  // every error says what is wrong
    return 0;
}
