#pragma once
// The system calls' failures as std::error_code.
#include <cerrno>
#include <system_error>

namespace kavex::platform {

// errno of the calling thread (or the code a call returned) in the system category.
inline std::error_code last_error(int e = errno) noexcept { return {e, std::system_category()}; }

}  // namespace kavex::platform
