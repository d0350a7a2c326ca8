#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

#include "netflowlib/interfaces.h"
#include "vornutility/ip_address.h"

namespace vorn {

Result<std::string> ExternalIP() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result =
            GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                 nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result == ERROR_NO_DATA) return Fail("are you connected to the network?");
    if (result != NO_ERROR) return Fail("GetAdaptersAddresses failed with error " + std::to_string(result));
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr || address->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(address);
            const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
            if (b[0] == 127) continue;
            return AddressText(IPAddress::V4(b[0], b[1], b[2], b[3]));
        }
    }
    return Fail("are you connected to the network?");
}

Result<std::string> DefaultRouteDevice() {
    ULONG size = 0;
    std::vector<unsigned char> table;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 3 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        table.resize(size == 0 ? 16 * 1024 : size);
        size = static_cast<ULONG>(table.size());
        result = GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(table.data()), &size, FALSE);
    }
    if (result != NO_ERROR) return Fail("GetIpForwardTable failed with error " + std::to_string(result));
    const auto* routes = reinterpret_cast<const MIB_IPFORWARDTABLE*>(table.data());
    const MIB_IPFORWARDROW* best = nullptr;
    for (DWORD i = 0; i < routes->dwNumEntries; ++i) {
        const MIB_IPFORWARDROW& row = routes->table[i];
        if (row.dwForwardDest != 0 || row.dwForwardMask != 0) continue;
        if (best == nullptr || row.dwForwardMetric1 < best->dwForwardMetric1) best = &row;
    }
    if (best == nullptr) return Fail("no default IPv4 route");

    ULONG addressesSize = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG listed = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && listed == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(addressesSize);
        listed = GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &addressesSize);
    }
    if (listed != NO_ERROR) return Fail("GetAdaptersAddresses failed with error " + std::to_string(listed));
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        // The capture driver names an adapter's device after its GUID.
        if (adapter->IfIndex == best->dwForwardIfIndex && adapter->AdapterName != nullptr) {
            return std::string("\\Device\\NPF_") + adapter->AdapterName;
        }
    }
    return Fail("the interface of the default IPv4 route has no adapter");
}

}  // namespace vorn
