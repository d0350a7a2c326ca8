#include "netflowlib/number_list.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "netflowlib/machine_int.h"
#include "vornutility/error.h"
#include "vornutility/text_format.h"
#include "vornutility/uint128.h"

namespace vorn {

DecimalRead ReadDecimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    DecimalRead read;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), read.value);
    // from_chars takes a '-' but not a '+'; a second sign is not a number.
    read.number = !digits.empty() && end == digits.data() + digits.size() &&
                  !(text.front() == '+' && digits.front() == '-') &&
                  (ec == std::errc() || ec == std::errc::result_out_of_range);
    read.fits = read.number && ec == std::errc();
    if (read.number && !read.fits) {
        read.value =
            digits.front() == '-' ? std::numeric_limits<MachineInt>::min() : std::numeric_limits<MachineInt>::max();
    }
    if (!read.number) read.value = 0;
    return read;
}

namespace {

// Reads a signed decimal integer, the whole text or nothing, with the conversion's error text.
Result<MachineInt> ParseMachineInt(std::string_view text) {
    DecimalRead read = ReadDecimal(text);
    if (!read.number) return Failf("parsing %q: invalid syntax", std::string(text));
    if (!read.fits) return Failf("parsing %q: value out of range", std::string(text));
    return read.value;
}

}  // namespace

bool NumberList::Contains(MachineInt value) const {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                               [](MachineInt v, const NumberRange& r) { return v < r.first; });
    return it != ranges_.begin() && value <= std::prev(it)->last;
}

Uint128 NumberList::Count() const {
    Uint128 total;
    for (const auto& range : ranges_) {
        auto span = static_cast<std::uint64_t>(range.last) - static_cast<std::uint64_t>(range.first);
        total = total + Uint128{0, span} + Uint128{0, 1};
    }
    return total;
}

std::vector<MachineInt> NumberList::Values() const {
    std::vector<MachineInt> values;
    for (const auto& range : ranges_) {
        for (MachineInt v = range.first;; ++v) {
            values.push_back(v);
            if (v == range.last) break;
        }
    }
    return values;
}

void AppendText(std::string& out, const NumberList& list, bool) {
    out += '[';
    if (list.Count() > Uint128{0, NumberList::kPrintLimit}) {
        out += std::to_string(list.ranges().front().first) + " ... " + std::to_string(list.ranges().back().last) +
               " (" + list.Count().ToString() + " values)]";
        return;
    }
    bool first = true;
    for (MachineInt v : list.Values()) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(v);
    }
    out += ']';
}

ExpandedNumbers ExpandNumberList(std::string_view input) {
    ExpandedNumbers result;
    auto fail = [&](Error error) {
        result.error = std::move(error);
        return result;
    };
    std::size_t start = 0;
    while (true) {
        std::size_t comma = input.find(',', start);
        std::string_view item =
            input.substr(start, comma == std::string_view::npos ? input.size() - start : comma - start);
        // A '-' in the first position is a sign, so ranges are split at the first '-' after it.
        std::size_t dash = item.size() > 1 ? item.find('-', 1) : std::string_view::npos;
        auto convert = [&](std::string_view text) -> Result<MachineInt> {
            auto value = ParseMachineInt(text);
            if (!value) return Failf("Error converting %s to integer, error: %+v", std::string(text), value.error());
            return value;
        };
        if (dash == std::string_view::npos) {
            auto value = convert(item);
            if (!value) return fail(value.error());
            if (auto last = result.list.last()) {
                if (*value == *last) return fail(Error{Sprintf("duplicate value: %d", *value)});
                if (*value < *last) return fail(Error{Sprintf("values not ordered: %d > %d", *last, *value)});
            }
            result.list.Append({*value, *value});
        } else {
            auto low = convert(item.substr(0, dash));
            if (!low) return fail(low.error());
            auto high = convert(item.substr(dash + 1));
            if (!high) return fail(high.error());
            // A range spans at least three values; compared without overflow near the word's ends.
            if (*high < *low || static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low) < 2) {
                return fail(Error{Sprintf("invalid range: %s", std::string(item))});
            }
            if (auto last = result.list.last()) {
                if (*low == *last) return fail(Error{Sprintf("duplicate value: %d", *low)});
                if (*low < *last) return fail(Error{Sprintf("values not ordered: %d > %d", *last, *low)});
            }
            result.list.Append({*low, *high});
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return result;
}

bool SliceContainsInt(const NumberList& list, MachineInt value) { return list.Contains(value); }

}  // namespace vorn
