#include "netflowlib/stats-compressor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include "vornutility/ip_address.h"

namespace vorn {
namespace {

template <typename T>
std::uint8_t* PutLittleEndian(std::uint8_t* out, T value) {
    auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return out + sizeof(T);
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian), without the C library's limits.
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

template <typename T>
const std::uint8_t* GetLittleEndian(const std::uint8_t* in, T& value) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= std::uint64_t{in[i]} << (8 * i);
    value = static_cast<T>(bits);
    return in + sizeof(T);
}

}  // namespace

ServiceIpPort FromBinary(const std::uint8_t* in) {
    ServiceIpPort r;
    std::array<std::uint8_t, 16> ip{};
    std::copy(in, in + 16, ip.begin());
    r.Ip1 = IPAddress::V6(ip);
    in = GetLittleEndian(in + 16, r.Port1);
    std::copy(in, in + 16, ip.begin());
    r.Ip2 = IPAddress::V6(ip);
    in = GetLittleEndian(in + 16, r.Port2);
    in = GetLittleEndian(in, r.FirstStat.seconds);
    in = GetLittleEndian(in, r.LastStat.seconds);
    in = GetLittleEndian(in, r.LastTimeSpan);
    in = GetLittleEndian(in, r.MinimumSpan);
    in = GetLittleEndian(in, r.MaximumSpan);
    in = GetLittleEndian(in, r.CountSpan);
    in = GetLittleEndian(in, r.TotalSpan);
    in = GetLittleEndian(in, r.SqrTotalSpan);
    in = GetLittleEndian(in, r.Protocol);
    GetLittleEndian(in, r.Interval);
    return r;
}

std::string MyTime::MarshalJSON() const {
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    CivilFromDays(days, year, month, day);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "\"%04lld-%02u-%02u %02d:%02d:%02d\"", static_cast<long long>(year), month,
                  day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return buffer;
}

std::array<std::uint8_t, 16> IPToBytes(const IPAddress& address) { return address.To16(); }

std::array<std::uint8_t, ServiceIpPort::kRecordSize> ServiceIpPort::ToBinary() const {
    std::array<std::uint8_t, kRecordSize> record{};
    std::uint8_t* out = record.data();
    auto ip1 = IPToBytes(Ip1);
    out = std::copy(ip1.begin(), ip1.end(), out);
    out = PutLittleEndian(out, Port1);
    auto ip2 = IPToBytes(Ip2);
    out = std::copy(ip2.begin(), ip2.end(), out);
    out = PutLittleEndian(out, Port2);
    out = PutLittleEndian(out, FirstStat.seconds);
    out = PutLittleEndian(out, LastStat.seconds);
    out = PutLittleEndian(out, LastTimeSpan);
    out = PutLittleEndian(out, MinimumSpan);
    out = PutLittleEndian(out, MaximumSpan);
    out = PutLittleEndian(out, CountSpan);
    out = PutLittleEndian(out, TotalSpan);
    out = PutLittleEndian(out, SqrTotalSpan);
    out = PutLittleEndian(out, Protocol);
    PutLittleEndian(out, Interval);
    return record;
}

std::string ServiceIpPort::JSON() const {
    nlohmann::ordered_json json;
    json["ip1"] = AddressText(Ip1);
    json["port1"] = Port1;
    json["ip2"] = AddressText(Ip2);
    json["port2"] = Port2;
    json["first_stat"] = nlohmann::ordered_json::parse(FirstStat.MarshalJSON());
    json["last_stat"] = nlohmann::ordered_json::parse(LastStat.MarshalJSON());
    json["last_time_span"] = LastTimeSpan;
    json["minimum_span"] = MinimumSpan;
    json["maximum_span"] = MaximumSpan;
    json["count_span"] = CountSpan;
    json["total_span"] = TotalSpan;
    json["sqr_total_span"] = SqrTotalSpan;
    json["protocol"] = Protocol;
    json["interval"] = Interval;
    return json.dump();
}

}  // namespace vorn
