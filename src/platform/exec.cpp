/*
 * Swaps this process for another program through execv, handing back errno when that fails.
 */
#include "platform/exec.hpp"

#include <unistd.h>

#include <cerrno>

namespace kavex::platform {

std::error_code replace_process_image(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers borrow from `args`; execv does not modify the strings.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return {errno, std::generic_category()};
}

}  // namespace kavex::platform
