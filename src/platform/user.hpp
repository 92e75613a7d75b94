#pragma once
// The current user's account facts the system needs.

#include <optional>
#include <string>

namespace kavex::platform {

// The home folder of the current user from the account database, when it has one.
std::optional<std::string> account_home_dir();
// The real user id of this process.
unsigned current_user_id();

}  // namespace kavex::platform
