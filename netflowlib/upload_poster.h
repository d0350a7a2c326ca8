#pragma once
// What the delivery posts its batches through: "post this body, tell me how it ended". The agent posts
// over HTTPS to the appliance; a simulation or a test answers in place of one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "netflowlib/https_client.h"
#include "netflowlib/settings.h"
#include "vornutility/clock.h"
#include "vornutility/error.h"

namespace vorn {

class UploadPoster {
public:
    virtual ~UploadPoster() = default;
    // Posts one gzip body of records. An error means no complete answer arrived; otherwise the answer's
    // status, body and Retry-After header (empty when none).
    [[nodiscard]] virtual Result<HttpsResponse> Post(const std::string& body, std::chrono::milliseconds timeout) = 0;
};

// Posts to the appliance the settings name, with their credentials. An exchange still under way when
// `abortAt` (nanoseconds of `clock`) passes is broken off. The settings, `abortAt` and `clock` must outlive it.
class HttpsUploadPoster final : public UploadPoster {
public:
    HttpsUploadPoster(const Settings& settings, const std::atomic<std::int64_t>& abortAt, const Clock& clock)
        : settings_(settings), abortAt_(abortAt), clock_(clock) {}
    [[nodiscard]] Result<HttpsResponse> Post(const std::string& body, std::chrono::milliseconds timeout) override;

private:
    const Settings& settings_;
    const std::atomic<std::int64_t>& abortAt_;
    const Clock& clock_;
};

}  // namespace vorn
