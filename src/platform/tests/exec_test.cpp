/*
 * Forks a child that swaps its own image for a shell script, then checks from the parent that the
 * script ran under the child's pid with the given argument.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/exec.hpp"

namespace fs = std::filesystem;

TEST(ReplaceProcessImage, TheNewProgramTakesOverTheProcessWithItsArguments) {
    char tmpl[] = "/tmp/kavex-exec-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path script = dir / "new-program";
    std::ofstream(script) << "#!/bin/sh\necho \"$$ $1\" > \"" << (dir / "ran").string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);

    // A successful replacement does not return, so it happens in a child. Exit code 42 is reached
    // only if the call came back; status 0 therefore means the script ran.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)kavex::platform::replace_process_image(script, {"new-program", "restarted"});
        ::_exit(42);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream ran(dir / "ran");
    std::string line;
    std::getline(ran, line);
    EXPECT_EQ(line, std::to_string(child) + " restarted");  // the same process, now the new program

    EXPECT_EQ(kavex::platform::replace_process_image(dir / "missing", {"missing"}), std::errc::no_such_file_or_directory);
    fs::remove_all(dir);
}
