#pragma once
// Splitting one fuzz input into the pieces a harness needs, the same way in
// the libFuzzer targets and in the regression test that replays them.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kavex::fuzz {

// Takes bytes off the front of an input.
class InputCursor {
public:
    explicit InputCursor(std::string_view bytes) noexcept : rest_(bytes) {}
    // One byte, 0 once the input is used up.
    std::uint8_t byte() noexcept {
        if (rest_.empty()) return 0;
        auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    // Up to the first `separator` (which is dropped), or all that is left.
    std::string_view until(char separator) noexcept {
        auto at = rest_.find(separator);
        std::string_view piece = rest_.substr(0, at);
        rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
        return piece;
    }
    [[nodiscard]] std::string_view rest() const noexcept { return rest_; }

private:
    std::string_view rest_;
};

// The text cut into chunks whose sizes come from `sizes` (each 1..16, over
// and over), as a stream would arrive.
inline std::vector<std::string_view> chunked(std::string_view text, std::string_view sizes) {
    std::vector<std::string_view> out;
    std::size_t k = 0;
    while (!text.empty()) {
        std::size_t n = sizes.empty() ? text.size() : 1 + static_cast<std::uint8_t>(sizes[k++ % sizes.size()]) % 16;
        if (n > text.size()) n = text.size();
        out.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

}  // namespace kavex::fuzz
