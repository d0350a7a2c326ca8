#include "netflowlib/settings.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "netflowlib/machine_int.h"
#include "netflowlib/number_list.h"
#include "vornlogger/VornLogger.h"
#include "vornutility/IPParser.h"
#include "vornutility/error.h"
#include "vornutility/ip_address.h"

namespace vorn {
namespace {

// Calls `each` for every comma-separated item. Empty items (",," or a trailing comma) are skipped.
template <typename Each>
Status ForEachItem(std::string_view text, Each&& each) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string_view item =
            text.substr(start, comma == std::string_view::npos ? text.size() - start : comma - start);
        if (!item.empty()) {
            if (auto status = each(item); !status) return status;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {};
}

Status AddAddressItem(AddressSet& set, std::string_view item) {
    if (inString(item, "/")) {
        auto block = ParseCIDR(TrimSpace(item));
        if (!block) return std::unexpected(block.error());
        set.AddRange(block->first, block->last);
    } else if (inString(item, "-")) {
        if (auto range = ParseAddressRange(item)) set.AddRange(range->first, range->second);
    } else if (auto address = ParseIP(item)) {
        set.Add(*address);
    }
    return {};
}

// Lenient integer reading of the ignore-ports list: text that is not a number counts as 0, and a number
// beyond the machine word counts as the nearest end of its range.
MachineInt LenientInt(std::string_view text) { return ReadDecimal(text).value; }

void AddPortItem(PortSet& set, std::string_view item) {
    auto dash = item.find('-');
    if (dash == std::string_view::npos) {
        set.Add(static_cast<std::uint16_t>(LenientInt(item)));
        return;
    }
    std::string_view rest = item.substr(dash + 1);
    MachineInt first = LenientInt(item.substr(0, dash));
    MachineInt last = LenientInt(rest.substr(0, rest.find('-')));
    if (first > last) return;
    // Past 65536 values every port is in; below that, add each one reduced to 16 bits.
    std::uint64_t span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    if (span >= 65535) {
        for (std::uint32_t port = 0; port <= 65535; ++port) set.Add(static_cast<std::uint16_t>(port));
        return;
    }
    for (std::uint64_t i = 0; i <= span; ++i)
        set.Add(static_cast<std::uint16_t>(static_cast<std::uint64_t>(first) + i));
}

}  // namespace

bool AddressSet::ContainsText(std::string_view text) const {
    auto address = ParseIP(text);
    return address && Contains(*address);
}

std::unique_ptr<SettingsContext> InitSettings(VornLogger* logger, bool standalone) {
    auto context = std::make_unique<SettingsContext>();
    context->logger = logger;
    context->Settings = std::make_unique<vorn::Settings>();
    context->Settings->IsStandalone = standalone;
    return context;
}

Status SettingsContext::ParseIgnored() {
    auto& s = *Settings;
    s.IgnoredIps = {};
    s.IgnoredPorts = {};
    s.ReportAnyIPMap = {};
    s.ReportSrcIPMap = {};
    s.ReportDstIPMap = {};

    auto addresses = [](AddressSet& set, const std::string& text) -> Status {
        if (text.empty()) return {};
        return ForEachItem(text, [&](std::string_view item) { return AddAddressItem(set, item); });
    };
    if (auto status = addresses(s.IgnoredIps, s.IgnoreIPs); !status) return status;
    if (!s.IgnorePorts.empty()) {
        (void)ForEachItem(s.IgnorePorts, [&](std::string_view item) -> Status {
            AddPortItem(s.IgnoredPorts, item);
            return {};
        });
    }
    if (auto status = addresses(s.ReportAnyIPMap, s.ReportAnyIP); !status) return status;
    if (auto status = addresses(s.ReportDstIPMap, s.ReportDstIP); !status) return status;
    if (auto status = addresses(s.ReportSrcIPMap, s.ReportSrcIP); !status) return status;
    return {};
}

}  // namespace vorn
