#pragma once
// One running program per data folder. The decision is taken first thing at
// start, before the application state loads: a second start hands its
// arguments and working folder to the running instance and ends, so it never
// finishes or rolls back a journal that the running instance may be writing.
//
// The running instance holds an exclusive lock on "<identifier>.lock" in the
// lock folder (the data folder itself, so that starts with different runtime
// folders still meet there), listens on the socket "<identifier>.sock" in the
// user's private runtime folder and names that socket in
// "<identifier>.instance" beside the lock. A second start finds the lock
// taken, connects to the named socket (its own runtime folder's when none is
// named), sends {"args": [...], "cwd": "..."} and waits for "ok". Each
// connection is served on its own, with its own time limit, so idle peers
// cannot hold a later start up.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kavex::shell {

// What a later start handed over.
struct SecondStart {
    std::vector<std::string> args;  // the program path first
    std::string cwd;
};

class SingleInstance {
public:
    enum class Role { Primary, HandedOver };

    struct Options {
        std::string identifier;
        // The folder for the socket; the user's private runtime folder when empty.
        std::filesystem::path runtime_dir;
        // How long a second start keeps trying to reach the running instance.
        std::chrono::milliseconds patience{5000};
        // The folder for the lock (created 0700 when missing); the socket's folder when empty.
        std::filesystem::path lock_dir;
        // How long the running instance waits for one connection's message.
        std::chrono::milliseconds read_limit{2000};
    };

    // Becomes the running instance, or hands `args` and `cwd` to the one that
    // runs (Role::HandedOver: the caller ends with status 0).
    static Result<Role> claim(const Options& options, const std::vector<std::string>& args, const std::string& cwd,
                              std::unique_ptr<SingleInstance>& primary);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Delivers each later start to `handler`, on the listening thread: those
    // that arrived before this call first, in order, then each as it comes.
    void deliver_to(std::function<void(SecondStart)> handler);

    [[nodiscard]] const std::filesystem::path& socket_path() const;

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The message of a second start, and back.
std::string encode_second_start(const SecondStart& start);
Result<SecondStart> decode_second_start(std::string_view text);

}  // namespace kavex::shell
