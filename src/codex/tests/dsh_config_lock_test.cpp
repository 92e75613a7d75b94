// The process-id lock beside each DeepSeek Harness file: taken and released,
// refused while its holder runs or cannot be read, taken over from a holder
// that has ended, and left to another taker that got there first.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "clients/zcode_lock.hpp"
#include "codex/dsh_config_lock.hpp"

namespace kavex::codex {
namespace dsh_lock_tests {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// The id of a process that has ended.
int ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class DshConfigLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kavex-dsh-lock-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(DshConfigLockTest, HeldWhileTheGuardLivesAndRefusedToASecondTaker) {
    const fs::path file = dir_ / ".credentials.yaml";
    const fs::path lock = dir_ / ".credentials.yaml.lock";
    {
        auto held = acquire_dsh_config_lock(file);
        ASSERT_TRUE(held) << held.error().message();
        EXPECT_EQ(read_text(lock), std::to_string(::getpid()) + "\n");
        auto second = acquire_dsh_config_lock(file);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(), "DSH 配置正在使用，或无法确认配置锁的归属。请关闭正在保存配置的工具后重试。锁文件为 " +
                                                lock.string() + "。");
    }
    EXPECT_FALSE(fs::exists(lock));
}

TEST_F(DshConfigLockTest, ALockOfAnEndedProcessIsTakenOverAndAnUnreadableOneIsNot) {
    const fs::path file = dir_ / "cordis.patch.yml";
    const fs::path lock = dir_ / "cordis.patch.yml.lock";
    write_text(lock, " " + std::to_string(ended_pid()) + "\n");
    {
        auto taken = acquire_dsh_config_lock(file);
        ASSERT_TRUE(taken) << taken.error().message();
        EXPECT_EQ(read_text(lock), std::to_string(::getpid()) + "\n");
    }
    for (std::string text : {"0\n", "12345678901234567890", "abc", "-5"}) {
        write_text(lock, text);
        auto refused = acquire_dsh_config_lock(file);
        EXPECT_FALSE(refused) << text;
        EXPECT_EQ(read_text(lock), text) << "never deleted";
        fs::remove(lock);
    }
    fs::create_directory(lock);
    EXPECT_FALSE(acquire_dsh_config_lock(file));
}

// Another taker cleared the same stale lock and took it first: its fresh lock
// is neither removed nor shared.
TEST_F(DshConfigLockTest, AStaleLockTakenByAnotherInTheMeantimeIsLeftToIt) {
    const fs::path file = dir_ / "cordis.yml";
    const fs::path lock = dir_ / "cordis.yml.lock";
    const int gone = ended_pid();
    write_text(lock, std::to_string(gone) + "\n");
    const std::string theirs = std::to_string(::getppid()) + "\n";
    auto late = acquire_dsh_config_lock(file, [&] {
        fs::remove(lock);
        write_text(lock, theirs);
    });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "DSH 配置锁的进程 " + std::to_string(gone) +
                                          " 已退出。请关闭其他 DSH 配置工具，确认锁未被接管后移除 " + lock.string() +
                                          "，再重试。");
    EXPECT_EQ(read_text(lock), theirs);
}

// The liveness test behind both lock files: only a process shown to be gone
// frees a lock; another user's process and ids no system can check keep it.
TEST(ProcessAlive, OnlyAProcessShownGoneIsDead) {
    EXPECT_FALSE(clients::is_process_alive(0));
    EXPECT_FALSE(clients::is_process_alive(static_cast<std::uint64_t>(ended_pid())));
    EXPECT_TRUE(clients::is_process_alive(static_cast<std::uint64_t>(::getpid())));
    EXPECT_TRUE(clients::is_process_alive(1));  // init: another user's unless the tests run as root
    EXPECT_TRUE(clients::is_process_alive(4294967296ull));
    EXPECT_TRUE(clients::is_process_alive(~std::uint64_t{0}));
}

}  // namespace dsh_lock_tests
}  // namespace kavex::codex
