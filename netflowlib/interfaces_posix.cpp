#include <ifaddrs.h>
#include <net/if.h>  // IWYU pragma: keep (IFF_UP, IFF_LOOPBACK)
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "netflowlib/interfaces.h"
#include "vornutility/error.h"
#include "vornutility/ip_address.h"

namespace vorn {

Result<std::string> ExternalIP() {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return Fail(std::string("getifaddrs: ") + std::strerror(errno));
    std::optional<std::string> found;
    for (ifaddrs* a = all; a != nullptr && !found; a = a->ifa_next) {
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        auto ip = IPAddress::V4(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
        if ((ip2int(ip) >> 24) == 127) continue;
        found = AddressText(ip);
    }
    freeifaddrs(all);
    if (!found) return Fail("are you connected to the network?");
    return *found;
}

}  // namespace vorn
