#pragma once
// Number lists, membership tests and address helpers shared by the capture filters and the entry
// processor.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vornlogger/VornLogger.h"
#include "vornutility/IPParser.h"
#include "vornutility/address_list.h"
#include "vornutility/error.h"
#include "vornutility/ip_address.h"
#include "vornutility/uint128.h"

namespace vorn {

// The build's signed machine word: 64 bits in the 64-bit build, 32 bits in the 32-bit build. The
// CAPTURE_AGENT_WORD32 option gives a 64-bit host the 32-bit word, so that its limits are tested.
#if defined(CAPTURE_AGENT_WORD32)
using MachineInt = std::int32_t;
#else
using MachineInt = std::intptr_t;
#endif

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

bool SliceContainsInt(const NumberList& list, MachineInt value);
bool IsIPInList(const IPAddress& address, const AddressList& list);

inline std::uint32_t IP2Int(const IPAddress& address) { return Ip2Int(address); }
IPAddress int2ip(std::uint32_t value);

}  // namespace vorn

namespace vorn {

// One gzip member at level 1 (no name, no comment, modification time 0, operating system "unknown", so
// every build writes the same bytes), written piece by piece into `out`, so that a batch never needs to
// be whole in memory before it is compressed.
class GzipWriter {
public:
    GzipWriter();
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    // Fails only when the compressor cannot be set up.
    Status Open(std::string& out);
    void Write(std::string_view data);
    Status Close();

private:
    void deflateInto(std::string_view data, int flush);
    struct State;
    std::unique_ptr<State> state_;
    std::string* out_ = nullptr;
};

// Compresses `data` as one gzip member into `out` (see GzipWriter).
Status gzipWrite(std::string& out, std::string_view data);

}  // namespace vorn
