#include "netflowlib/upload_poster.h"

#include <chrono>
#include <string>

#include "netflowlib/flow_delivery.h"
#include "netflowlib/https_client.h"
#include "vornutility/error.h"
#include "vornutility/text_format.h"

namespace vorn {

Result<HttpsResponse> HttpsUploadPoster::Post(const std::string& body, std::chrono::milliseconds timeout) {
    HttpsRequest request;
    request.url = UploadUrl(settings_.Hostname);
    if (!IsHttpsUrl(request.url)) {
        // The credentials would travel in the clear: nothing is sent, and the batch waits for settings that
        // name an https address (in the spool, it outlives a restart with them).
        return Fail(
            Sprintf("refusing to upload to %q: the appliance address must start with https://", settings_.Hostname));
    }
    request.user = settings_.Username;
    request.password = settings_.Password;
    request.headers = {
        {"X-Vorn-Source", Sprintf("%s_%s_%s_v%s", "vorn_hostprobe", PlatformWord(), ArchitectureWord(), "1.0.0")},
        {"Content-Type", "application/octet-stream"},
    };
    request.body = body;
    request.timeout = timeout;
    request.abortAt = &abortAt_;  // a stop may bring the end of an upload under way forward
    request.clock = &clock_;
    return PostHttps(request);
}

}  // namespace vorn
