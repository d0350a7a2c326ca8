#include <ifaddrs.h>
#include <net/if.h>  // IWYU pragma: keep (IFF_UP, IFF_LOOPBACK)
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ios>
#include <optional>
#include <sstream>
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

namespace vorn {

Result<std::string> DefaultRouteDevice() {
    // /proc/net/route: a header line, then "Iface Destination Gateway Flags RefCnt Use Metric Mask ...", the
    // addresses in hexadecimal; the default route has destination and mask 0.
    std::ifstream table("/proc/thread-self/net/route");  // the calling thread's network namespace
    if (!table) return Fail("cannot read the routing table");
    std::string line;
    std::getline(table, line);
    std::optional<std::string> best;
    unsigned long bestMetric = 0;
    constexpr unsigned long kRouteUp = 1;  // RTF_UP
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, mask;
        unsigned long flags = 0, references = 0, use = 0, metric = 0;
        if (!(fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> references >> use >>
              metric >> mask)) {
            continue;
        }
        if (destination != "00000000" || mask != "00000000" || (flags & kRouteUp) == 0) continue;
        if (!best || metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    if (!best) return Fail("no default IPv4 route");
    return *best;
}

}  // namespace vorn
