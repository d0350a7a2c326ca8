#pragma once
// Command-line flags in the single-dash style: -name value, -name=value, --name; booleans as -name or
// -name=true|false. Parsing stops at the first argument that is not a flag, or after "--".
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vornutility/error.h"

namespace vorn {

struct FlagDefinition {
    std::string name;
    bool is_boolean = false;
    std::string help;
};

struct FlagValue {
    std::string text;
    bool flag = false;
};

class FlagSet {
public:
    explicit FlagSet(std::vector<FlagDefinition> definitions) : definitions_(std::move(definitions)) {
        values_.resize(definitions_.size());
    }

    struct HelpRequested {};
    // Parses the arguments after the program name. The error is the parser's message.
    [[nodiscard]] std::expected<void, std::variant<HelpRequested, Error>> Parse(
        const std::vector<std::string>& arguments);

    const std::string& Text(const std::string& name) const;
    bool Bool(const std::string& name) const;
    // The arguments after the flags (after the first non-flag, or after "--").
    const std::vector<std::string>& Rest() const { return rest_; }

    // The program path, then every flag with its kind and help text.
    std::string Usage(const std::string& program) const;

private:
    const FlagDefinition* find(const std::string& name, std::size_t& index) const;
    std::vector<FlagDefinition> definitions_;
    std::vector<FlagValue> values_;
    std::vector<std::string> rest_;
};

}  // namespace vorn
