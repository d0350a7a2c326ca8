#pragma once
// Printf-style message formatting with the verbs the agent's messages use:
//   %v  a value in its default text form      %+v  the same, records with field names
//   %s  text (or any value's default form)     %d   integer in decimal
//   %q  quoted text, or a list of quoted texts %.Nf fixed-point with N decimals
//   %%  a percent sign
// Values are captured as TextArg so that rendering can happen later, on another thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vornutility/error.h"

namespace vorn {

// A value that renders itself; `withFieldNames` is true for %+v.
class Printable {
public:
    virtual ~Printable() = default;
    virtual void Print(std::string& out, bool withFieldNames) const = 0;
};

// Types opt in to being logged by providing, findable by argument-dependent lookup:
//   void AppendText(std::string& out, const T& value, bool withFieldNames);
template <typename T>
concept TextPrintable = requires(std::string& out, const T& value) {
    AppendText(out, value, true);
};

namespace detail {
template <typename T>
class PrintableCopy final : public Printable {
public:
    explicit PrintableCopy(T value) : value_(std::move(value)) {}
    void Print(std::string& out, bool withFieldNames) const override { AppendText(out, value_, withFieldNames); }

private:
    T value_;
};

// A shared object printed as a reference: an ampersand, then its value.
template <typename T>
class PrintableRef final : public Printable {
public:
    explicit PrintableRef(std::shared_ptr<const T> value) : value_(std::move(value)) {}
    void Print(std::string& out, bool withFieldNames) const override {
        out += '&';
        AppendText(out, *value_, withFieldNames);
    }

private:
    std::shared_ptr<const T> value_;
};
}  // namespace detail

// A value captured for a message. Records are held through shared_ptr because a TextArg is copied (into
// the logger's event, rendered later on the writer's thread): every copy shares the one captured value,
// which lives until the last copy is rendered.
class TextArg {
public:
    using TextList = std::vector<std::string>;
    using Value = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, Error, TextList,
                               std::shared_ptr<const Printable>>;

    TextArg() = default;
    TextArg(const char* text) : value_(std::string(text)) {}
    TextArg(std::string text) : value_(std::move(text)) {}
    TextArg(std::string_view text) : value_(std::string(text)) {}
    TextArg(bool flag) : value_(flag) {}
    TextArg(double number) : value_(number) {}
    TextArg(Error error) : value_(std::move(error)) {}
    TextArg(TextList texts) : value_(std::move(texts)) {}

    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) TextArg(T number)
        : value_(static_cast<std::int64_t>(number)) {}

    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) TextArg(T number)
        : value_(static_cast<std::uint64_t>(number)) {}

    template <TextPrintable T>
    TextArg(const T& value)
        : value_(std::shared_ptr<const Printable>(std::make_shared<detail::PrintableCopy<T>>(value))) {}

    template <TextPrintable T>
    TextArg(std::shared_ptr<const T> value)
        : value_(std::shared_ptr<const Printable>(std::make_shared<detail::PrintableRef<T>>(std::move(value)))) {}
    template <TextPrintable T>
    TextArg(std::shared_ptr<T> value) : TextArg(std::shared_ptr<const T>(std::move(value))) {}

    const Value& value() const { return value_; }
    bool IsText() const { return std::holds_alternative<std::string>(value_); }

    // Appends the value in its default form (%v), or with field names (%+v).
    void AppendDefault(std::string& out, bool withFieldNames) const;

private:
    Value value_;
};

// Substitutes `args` into `format` in order.
std::string FormatText(std::string_view format, std::span<const TextArg> args);

// Renders a plain argument list: a single text as it is, anything else as "[a b c]".
std::string FormatValues(std::span<const TextArg> args);

// Appends `text` in double quotes with the usual backslash escapes.
void AppendQuoted(std::string& out, std::string_view text);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
    const TextArg captured[] = {TextArg(args)..., TextArg()};
    return FormatText(format, std::span<const TextArg>(captured, sizeof...(Args)));
}

// An error whose message is made from a printf-style format.
template <typename... Args>
std::unexpected<Error> Failf(std::string_view format, const Args&... args) {
    return Fail(Sprintf(format, args...));
}

}  // namespace vorn
