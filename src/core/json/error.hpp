#pragma once
// The failure of a JSON read or write: a message and, for text input, the line
// (from 1) and the byte column of the fault.

#include <cstdint>
#include <expected>
#include <string>

namespace kavex::json {

struct Error {
    std::string message;
    std::uint64_t line = 0;  // 0 when the failure has no position (read from a parsed value)
    std::uint64_t column = 0;

    [[nodiscard]] bool has_position() const noexcept { return line != 0; }
    // "message at line L column C", or the message alone without a position.
    [[nodiscard]] std::string display() const;
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Expected = std::expected<T, Error>;

}  // namespace kavex::json
