#pragma once
// The capture filters: per protocol, port and address lists a packet must pass to become an entry.
#include "netflowlib/number_list.h"
#include "vornutility/address_list.h"

namespace vorn {

// The capture filters of one protocol. For each kind (ports, addresses) a packet passes when both lists
// are empty, or when its source is on the source list or its destination on the destination list.
struct ProtocolFilter {
    NumberList sourcePorts;
    NumberList destinationPorts;
    AddressList sourceAddresses;
    AddressList destinationAddresses;
};

// The four capture port lists and four capture address lists, built at start-up and only read afterwards.
struct CaptureFilters {
    ProtocolFilter tcp;
    ProtocolFilter udp;
};

}  // namespace vorn
