// https-probe: posts one encoded record to flow-sink through the agent's HTTPS client, under wine.
//   https-probe TRUST_CA_DER_OR_- URL USER PASSWORD
// The CA (DER) is first added to the machine's root store of this wine prefix, so that only this test
// prefix trusts it. Prints "status N" and the body, or "error TEXT".
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "netflowlib/https_client.h"
#include "netflowlib/stats-compressor.h"
#include "netflowlib/utilities.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: https-probe CA_DER|- URL USER PASSWORD\n");
        return 2;
    }
    if (std::string(argv[1]) != "-") {
        std::ifstream in(argv[1], std::ios::binary);
        std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
        if (store == nullptr || !CertAddEncodedCertificateToStore(
                                    store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                    static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            std::printf("error cannot add the CA: %lu\n", GetLastError());
            return 1;
        }
        CertCloseStore(store, 0);
    }
    vorn::ServiceIpPort record;
    record.Ip1 = vorn::IPAddress::V4(10, 0, 0, 1);
    record.Port1 = 1234;
    record.Ip2 = vorn::IPAddress::V4(10, 0, 0, 2);
    record.Port2 = 80;
    record.CountSpan = 1;
    record.Protocol = 6;
    record.Interval = 60;
    auto bytes = record.ToBinary();
    std::string body;
    (void)vorn::gzipWrite(body, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    vorn::HttpsRequest request;
    request.url = argv[2];
    request.user = argv[3];
    request.password = argv[4];
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.body = body;
    request.timeout = std::chrono::seconds(10);
    auto response = vorn::PostHttps(request);
    if (!response) {
        std::printf("error %s\n", response.error().message.c_str());
        return 0;
    }
    std::printf("status %ld %s", response->status, response->body.c_str());
    return 0;
}
