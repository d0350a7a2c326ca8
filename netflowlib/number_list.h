#pragma once
// Number lists: the capture port filters' "80,443,8000-8002", held as ranges and answered by search.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netflowlib/machine_int.h"
#include "vornutility/error.h"
#include "vornutility/uint128.h"

namespace vorn {

struct NumberRange {
    MachineInt first;
    MachineInt last;  // inclusive
};

// A strictly increasing list of integers, held as ranges so that "1-65535" costs one element.
class NumberList {
public:
    bool Contains(MachineInt value) const;
    bool empty() const { return ranges_.empty(); }
    const std::vector<NumberRange>& ranges() const { return ranges_; }
    Uint128 Count() const;
    std::vector<MachineInt> Values() const;  // every value; for short lists and tests

    void Append(NumberRange range) { ranges_.push_back(range); }  // callers keep the order
    std::optional<MachineInt> last() const {
        return ranges_.empty() ? std::nullopt : std::optional<MachineInt>(ranges_.back().last);
    }

    // Lists longer than this print as a summary: first, last and count.
    static constexpr std::uint64_t kPrintLimit = 1024;

private:
    std::vector<NumberRange> ranges_;
};

// "[80 443]", or "[1 ... 65535 (65535 values)]" for a long list.
void AppendText(std::string& out, const NumberList& list, bool withFieldNames);

// Reads a whole signed decimal text (an optional "+" or "-", then digits). A number beyond the machine
// word reads as the nearest end of its range, with `fits` false.
struct DecimalRead {
    bool number = false;  // the whole text is a decimal integer
    bool fits = false;    // and it fits the machine word
    MachineInt value = 0;
};
DecimalRead ReadDecimal(std::string_view text);

// Expands "80,443,8000-8002". On an error the list holds the values added before the failing item.
struct ExpandedNumbers {
    NumberList list;
    std::optional<Error> error;
};
ExpandedNumbers ExpandNumberList(std::string_view input);

// Membership of `value` in `list`.
[[nodiscard]] bool SliceContainsInt(const NumberList& list, MachineInt value);

}  // namespace vorn
