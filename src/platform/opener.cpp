#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace kavex::platform {

namespace {

std::string exit_text(const std::string& program, int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        switch (code) {
            case 1: return program + " refused its arguments (exit status 1)";
            case 2: return program + ": the file or address does not exist (exit status 2)";
            case 3: return program + ": no application was found to open it (exit status 3)";
            case 4: return program + ": opening it failed (exit status 4)";
            default: return program + " failed with exit status " + std::to_string(code);
        }
    }
    if (WIFSIGNALED(status)) return program + " was ended by signal " + std::to_string(WTERMSIG(status));
    return program + " failed";
}

}  // namespace

std::expected<void, std::string> open_with_openers(std::string_view target,
                                                   const std::vector<std::vector<std::string>>& openers,
                                                   std::chrono::milliseconds patience) {
    std::string last_failure = "no program to open it with (xdg-open or gio) is installed";
    for (const auto& opener : openers) {
        std::vector<std::string> args = opener;
        args.emplace_back(target);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own session: the opened program outlives neither our terminal nor our signals.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc == ENOENT) continue;
        if (rc != 0) return std::unexpected(opener.front() + ": " + std::strerror(rc));

        auto deadline = std::chrono::steady_clock::now() + patience;
        while (true) {
            int status = 0;
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
                return std::unexpected(exit_text(opener.front(), status));
            }
            if (done < 0 && errno != EINTR) return {};
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Still busy with the request: it was accepted. Collect the exit later.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return {};
    }
    return std::unexpected(last_failure);
}

std::expected<void, std::string> open_with_default_handler(std::string_view target,
                                                           std::chrono::milliseconds patience) {
    static const std::vector<std::vector<std::string>> openers = {{"xdg-open"}, {"gio", "open"}};
    return open_with_openers(target, openers, patience);
}

}  // namespace kavex::platform
