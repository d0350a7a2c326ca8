#include "capture-agent/capture/decode_error_log.h"

#include <chrono>

#include "vornlogger/VornLogger.h"
#include "vornutility/error.h"

namespace vorn {

void DecodeErrorLog::Log(const char* error) {
    const auto now = clock_.Now();
    if (now - second_ >= std::chrono::seconds(1)) {
        Flush();
        second_ = now;
        logged_ = 0;
    }
    if (logged_ < kLinesPerSecond) {
        ++logged_;
        logger_.Errorf("Error decoding packet. device: %s-%s, error: %+v", ip_, device_, Error{error});
    } else {
        ++suppressed_;
    }
}

void DecodeErrorLog::Flush() {
    if (suppressed_ == 0) return;
    logger_.Errorf("%d more decode errors on device %s-%s were not logged (at most %d lines a second)", suppressed_,
                   ip_, device_, kLinesPerSecond);
    suppressed_ = 0;
}

}  // namespace vorn
