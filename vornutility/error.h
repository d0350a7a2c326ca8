#pragma once
// Errors are values: a message text, possibly wrapping a cause's message.
#include <expected>
#include <string>
#include <utility>

namespace vorn {

struct Error {
    std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// An operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error{std::move(message)}); }

}  // namespace vorn
