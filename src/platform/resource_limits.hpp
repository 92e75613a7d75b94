#pragma once
// The process's limit on open file descriptors (RLIMIT_NOFILE), read and
// lowered by tests that make the system run out of descriptors.

#include <cstdint>
#include <optional>

namespace kavex::platform {

struct OpenFileLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

std::optional<OpenFileLimit> open_file_limit() noexcept;
// Sets the soft limit (at most the hard one); false when refused.
bool set_open_file_limit(std::uint64_t soft) noexcept;

}  // namespace kavex::platform
