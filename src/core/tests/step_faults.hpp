#pragma once
// The file calls that fail or crash at a chosen mutating step: each atomic
// write creates one temporary file, each delete removes one. Shared by the
// tests that kill or fail a writer at every step it takes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/atomic.hpp"

namespace kavex::test {

// Counts the mutating file calls and acts on the chosen one: fails it, or
// ends the process with SIGKILL right before it.
class StepFaults : public FileOps {
public:
    enum class Action { fail, kill };
    // With `renames`, each rename is a step too (the moves of whole folders).
    // With `flushes`, so is each flush of a file's content: a kill there
    // leaves a written temporary or copy that never took its target's place.
    StepFaults(int at, Action action, bool renames = false, bool flushes = false)
        : at_(at), action_(action), renames_(renames), flushes_(flushes) {}

    std::expected<platform::File, std::error_code> create_new(const std::filesystem::path& p, unsigned mode) override {
        if (hit()) return std::unexpected(std::make_error_code(std::errc::io_error));
        return FileOps::create_new(p, mode);
    }
    std::error_code remove(const std::filesystem::path& p) override {
        // Removing a temporary file after a failure is cleanup, not a step.
        if (p.filename().native().find(".kavex-tmp-") == std::string::npos && hit())
            return std::make_error_code(std::errc::io_error);
        return FileOps::remove(p);
    }
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (renames_ && hit()) return std::make_error_code(std::errc::io_error);
        return FileOps::rename(from, to);
    }
    void sleep(std::chrono::milliseconds) override {}
    // A kill keeps everything that reached the kernel: flushing to the device
    // guards against a power cut, which no kill sweep stages, and costs the
    // sweeps most of their time on a busy disk.
    std::error_code sync(const platform::File&) override {
        if (flushes_ && hit()) return std::make_error_code(std::errc::io_error);
        return {};
    }
    std::error_code sync_dir(const std::filesystem::path&) override { return {}; }

    // A step of the caller's own (an index commit, say), counted with the file calls.
    void step() { (void)hit(); }
    [[nodiscard]] int steps() const { return count_; }
    [[nodiscard]] bool fired() const { return count_ >= at_; }

    // Runs just before the kill: what another program does at that moment.
    std::function<void()> before_kill;

private:
    bool hit() {
        if (++count_ != at_) return false;
        if (action_ == Action::kill && before_kill) before_kill();
        if (action_ == Action::kill) ::kill(::getpid(), SIGKILL);
        return true;
    }
    int at_;
    Action action_;
    bool renames_;
    bool flushes_;
    // The flushes of a group of writes are waited for on several threads.
    std::atomic<int> count_ = 0;
};

// The real calls without the flushes to the device, for what a kill test
// itself writes around the helper it kills (see StepFaults).
class UnflushedFileOps : public FileOps {
public:
    std::error_code sync(const platform::File&) override { return {}; }
    std::error_code sync_dir(const std::filesystem::path&) override { return {}; }
};

// Puts a copy of the folder `from` at `to`, replacing what was there. A kill
// sweep makes the world each run starts from once and copies it in before
// each kill, at the place it was made: its journals and records name their
// files by path.
inline void copy_world(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::remove_all(to);
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

// Runs a helper program (args[0]) to its end: true when it finished (its exit
// status must be 0), false when it was killed as planned. Any other signal
// is a crash and fails the test.
inline bool run_killable_helper(std::vector<std::string> args, const std::string& what) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL) << what;
        return false;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << what;
    return true;
}

}  // namespace kavex::test
