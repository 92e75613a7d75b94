#include "platform/resource_limits.hpp"

#include <sys/resource.h>

namespace kavex::platform {

std::optional<OpenFileLimit> open_file_limit() noexcept {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return std::nullopt;
    return OpenFileLimit{static_cast<std::uint64_t>(r.rlim_cur), static_cast<std::uint64_t>(r.rlim_max)};
}

bool set_open_file_limit(std::uint64_t soft) noexcept {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    r.rlim_cur = static_cast<rlim_t>(soft);
    return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

}  // namespace kavex::platform
