#pragma once
// File calls of a chat repair that fail or end the process at a chosen step:
// every creation, write, length change and rename counts as one step, and so
// does every step a caller counts itself.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/atomic.hpp"

namespace kavex::repair::test {

class ChatStepFaults : public FileOps {
public:
    // Before the `at`-th step the process is killed (0: never).
    explicit ChatStepFaults(int at = 0) : at_(at) {}
    // Fails writes to the file for which `target` says so.
    std::function<bool(const platform::File&)> fail_write;
    // Fails creating the files for which this says so.
    std::function<bool(const std::filesystem::path&)> fail_create;

    std::expected<platform::File, std::error_code> create_new(const std::filesystem::path& p, unsigned mode) override {
        step();
        if (fail_create && fail_create(p)) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
        return FileOps::create_new(p, mode);
    }
    std::error_code write_all(const platform::File& f, std::string_view data) override {
        step();
        if (fail_write && fail_write(f)) return std::make_error_code(std::errc::io_error);
        return FileOps::write_all(f, data);
    }
    std::error_code set_length(const platform::File& f, std::uint64_t size) override {
        step();
        return FileOps::set_length(f, size);
    }
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        step();
        return FileOps::rename(from, to);
    }
    [[nodiscard]] int steps() const { return count_; }
    // Counts a step of the caller's own (a database commit, say) with the file calls.
    void step() {
        if (++count_ == at_) ::kill(::getpid(), SIGKILL);
    }

private:
    int at_;
    int count_ = 0;
};

}  // namespace kavex::repair::test
