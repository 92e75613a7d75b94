/*
 * Looks up the process's real user and its home folder in the account database.
 */
#include "platform/user.hpp"

#include <pwd.h>
#include <cerrno>
#include <unistd.h>

#include <vector>

namespace kavex::platform {

std::optional<std::string> account_home_dir() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    struct passwd pw{};
    struct passwd* result = nullptr;
    // ERANGE means the entry did not fit; from 16384 bytes the buffer doubles at most six times,
    // to 1 MiB.
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') return std::nullopt;
    // pw_dir points into `buf`, so the text is copied out.
    return std::string(result->pw_dir);
}

unsigned current_user_id() { return static_cast<unsigned>(::getuid()); }

}  // namespace kavex::platform
