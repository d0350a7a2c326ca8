#include "https_client.h"

namespace vorn {

Result<HttpsResponse> PostHttps(const HttpsRequest& request) {
    if (!IsHttpsUrl(request.url)) return Fail("refusing to send credentials to " + request.url + ": not an https address");
    return Fail("the Windows HTTPS client is not part of this build yet");
}

}  // namespace vorn
