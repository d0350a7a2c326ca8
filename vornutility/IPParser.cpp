#include "vornutility/IPParser.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "vornutility/address_list.h"
#include "vornutility/error.h"
#include "vornutility/ip_address.h"

namespace vorn {

std::string_view TrimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    auto start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(kSpace);
    return text.substr(start, end - start + 1);
}

bool inString(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

Result<CidrBlock> ParseCIDR(std::string_view text) {
    auto invalid = [&] { return Fail("invalid CIDR address: " + std::string(text)); };
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return invalid();
    auto address = ParseIP(text.substr(0, slash));
    if (!address) return invalid();
    std::string_view prefixText = text.substr(slash + 1);
    if (prefixText.empty() || prefixText.size() > 8) return invalid();
    unsigned prefix = 0;
    for (char c : prefixText) {
        if (c < '0' || c > '9') return invalid();
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    const unsigned bits = address->size() == 4 ? 32 : 128;
    if (prefix > bits) return invalid();

    std::array<std::uint8_t, 16> first{}, last{};
    auto bytes = address->bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned bitStart = static_cast<unsigned>(i) * 8;
        const unsigned maskBits = prefix >= bitStart + 8 ? 0xffU
                                  : prefix <= bitStart   ? 0x00U
                                                         : 0xffU << (8 - (prefix - bitStart));
        const auto mask = static_cast<std::uint8_t>(maskBits);
        first[i] = bytes[i] & mask;
        last[i] = bytes[i] | static_cast<std::uint8_t>(~mask);
    }
    if (bits == 32) {
        return CidrBlock{IPAddress::V4(first[0], first[1], first[2], first[3]),
                         IPAddress::V4(last[0], last[1], last[2], last[3])};
    }
    return CidrBlock{IPAddress::V6(first), IPAddress::V6(last)};
}

std::optional<std::pair<IPAddress, IPAddress>> ParseAddressRange(std::string_view item) {
    auto dash = item.find('-');
    std::string_view firstText = item.substr(0, dash);
    std::string_view rest = dash == std::string_view::npos ? std::string_view{} : item.substr(dash + 1);
    std::string_view lastText = rest.substr(0, rest.find('-'));  // parts after a second '-' are ignored
    auto first = ParseIP(TrimSpace(firstText));
    auto last = ParseIP(TrimSpace(lastText));
    if (!first || !last) return std::nullopt;
    return std::pair{IPAddress::V4(ip2int(*first)), IPAddress::V4(ip2int(*last))};
}

AddressList ParseIPRange(std::string_view item) {
    AddressList list;
    if (inString(item, "/")) {
        auto block = ParseCIDR(TrimSpace(item));
        if (block) list.AddRange(block->first, block->last);
        return list;
    }
    if (inString(item, "-")) {
        auto range = ParseAddressRange(item);
        if (range) list.AddRange(range->first, range->second);
        return list;
    }
    if (auto address = ParseIP(item)) list.Add(*address);
    return list;
}

}  // namespace vorn
