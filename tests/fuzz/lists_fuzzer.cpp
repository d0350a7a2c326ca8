// libFuzzer target for the list texts of the settings: number lists, address items, and the ignore and
// report lists with their sets. The first byte picks the parser, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "netflowlib/settings.h"
#include "netflowlib/utilities.h"
#include "vornutility/IPParser.h"

namespace {

void CheckNumberList(const std::string& text) {
    auto expanded = vorn::ExpandNumberList(text);
    // What was read before an error stays strictly increasing, so membership answers by search.
    std::int64_t previous = 0;
    bool first = true;
    for (const auto& range : expanded.list.ranges()) {
        if (range.last < range.first || (!first && range.first <= previous)) __builtin_trap();
        previous = range.last;
        first = false;
    }
    if (!expanded.list.empty() && !expanded.list.Contains(expanded.list.ranges().front().first)) __builtin_trap();
}

void CheckSettingsLists(const std::string& text) {
    auto context = vorn::InitSettings(nullptr, true);
    vorn::Settings& settings = *context->Settings;
    settings.IgnoreIPs = text;
    settings.IgnorePorts = text;
    settings.ReportAnyIP = text;
    (void)context->ParseIgnored();  // an invalid block is an error value, never a crash
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: CheckNumberList(text); break;
        case 1: (void)vorn::ParseIPRange(text); break;
        default: CheckSettingsLists(text); break;
    }
    return 0;
}
