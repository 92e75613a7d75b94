#pragma once
// Which running executables belong to the Codex or the Claude client, so that
// stopping a client's processes never touches anything else.

#include <string>
#include <string_view>

namespace kavex::shell {

// The form in which paths are compared: text (bytes that are not UTF-8 become
// U+FFFD), backslashes as slashes, ASCII letters in lower case.
std::string process_path_key(std::string_view path);

// True when the executable is one of the target client's ("codex" or
// "claude", exact text; any other target accepts nothing). `home` is the
// user's home folder.
bool is_client_process(std::string_view target, std::string_view executable, std::string_view home);

}  // namespace kavex::shell
