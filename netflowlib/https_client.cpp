#include "netflowlib/https_client.h"
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

bool AbortDue(const HttpsRequest& request) {
    if (request.abortAt == nullptr) return false;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(request.clock->Now().time_since_epoch()).count();
    return now >= request.abortAt->load(std::memory_order_relaxed);
}

std::string AnswerTooLargeText(std::size_t limit) {
    return "the answer is longer than " + std::to_string(limit) + " bytes";
}

bool IsHttpsUrl(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

// The build's own platform, so that an appliance is never told a Linux host is Windows.
const char* PlatformWord() {
#if defined(_WIN32)
    return "windows";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

const char* ArchitectureWord() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__i386__) || defined(_M_IX86)
    return "386";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

}  // namespace vorn
