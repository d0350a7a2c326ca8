#include "capture-agent/flags.h"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vornutility/error.h"
#include "vornutility/text_format.h"

namespace vorn {
namespace {

std::optional<bool> ParseBool(const std::string& text) {
    static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    for (const char* t : kTrue)
        if (text == t) return true;
    for (const char* f : kFalse)
        if (text == f) return false;
    return std::nullopt;
}

}  // namespace

const FlagDefinition* FlagSet::find(const std::string& name, std::size_t& index) const {
    for (index = 0; index < definitions_.size(); ++index) {
        if (definitions_[index].name == name) return &definitions_[index];
    }
    return nullptr;
}

std::expected<void, std::variant<FlagSet::HelpRequested, Error>> FlagSet::Parse(
    const std::vector<std::string>& arguments) {
    auto error = [](std::string message) {
        return std::unexpected(std::variant<HelpRequested, Error>(Error{std::move(message)}));
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() < 2 || argument[0] != '-') {  // the first non-flag ends the flags
            rest_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
            return {};
        }
        std::size_t dashes = argument[1] == '-' ? 2 : 1;
        if (dashes == 2 && argument.size() == 2) {  // "--" ends the flags
            rest_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
            return {};
        }
        std::string body = argument.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=') return error(Sprintf("bad flag syntax: %s", argument));

        std::string name = body;
        std::optional<std::string> inlineValue;
        if (auto equals = body.find('='); equals != std::string::npos) {
            name = body.substr(0, equals);
            inlineValue = body.substr(equals + 1);
        }
        std::size_t index = 0;
        const FlagDefinition* definition = find(name, index);
        if (definition == nullptr) {
            if (name == "h" || name == "help")
                return std::unexpected(std::variant<HelpRequested, Error>(HelpRequested{}));
            return error(Sprintf("flag provided but not defined: -%s", name));
        }
        if (definition->is_boolean) {
            if (!inlineValue) {
                values_[index].flag = true;
                continue;
            }
            auto parsed = ParseBool(*inlineValue);
            if (!parsed) return error(Sprintf("invalid boolean value %q for -%s", *inlineValue, name));
            values_[index].flag = *parsed;
            continue;
        }
        if (inlineValue) {
            values_[index].text = *inlineValue;
        } else if (i + 1 < arguments.size()) {
            values_[index].text = arguments[++i];
        } else {
            return error(Sprintf("flag needs an argument: -%s", name));
        }
    }
    return {};
}

const std::string& FlagSet::Text(const std::string& name) const {
    std::size_t index = 0;
    static const std::string kEmpty;
    return find(name, index) != nullptr ? values_[index].text : kEmpty;
}

bool FlagSet::Bool(const std::string& name) const {
    std::size_t index = 0;
    return find(name, index) != nullptr && values_[index].flag;
}

std::string FlagSet::Usage(const std::string& program) const {
    std::vector<const FlagDefinition*> sorted;
    for (const auto& definition : definitions_) sorted.push_back(&definition);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
    std::string text = "Usage of " + program + ":\n";
    for (const auto* definition : sorted) {
        text += "  -" + definition->name + (definition->is_boolean ? "  (boolean)" : " <text>") + "\n";
        text += "        " + definition->help + "\n";
    }
    return text;
}

}  // namespace vorn
