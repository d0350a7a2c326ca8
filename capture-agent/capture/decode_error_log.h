#pragma once
// Lines for frames that did not decode, limited so that a flood cannot fill the disk or slow the sniffer.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "vornlogger/VornLogger.h"
#include "vornutility/clock.h"

namespace vorn {

// At most kLinesPerSecond lines a second; what was left out is counted and told with the next error after
// the second, or by Flush (when the sniffer ends). Used by one thread.
class DecodeErrorLog {
public:
    static constexpr int kLinesPerSecond = 10;

    // `ip` and `device` name the device in the lines; seconds are counted on `clock`.
    DecodeErrorLog(VornLogger& logger, const Clock& clock, std::string ip, std::string device)
        : logger_(logger), clock_(clock), ip_(std::move(ip)), device_(std::move(device)) {}

    void Log(const char* error);
    void Flush();

private:
    VornLogger& logger_;
    const Clock& clock_;
    const std::string ip_;
    const std::string device_;
    Clock::TimePoint second_{};  // the start of the current second
    int logged_ = 0;             // lines in the current second
    std::uint64_t suppressed_ = 0;
};

}  // namespace vorn
