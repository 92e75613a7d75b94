// The whole program under a private X server: it opens window `main` with the
// front end, a second start hands its arguments to it and ends, and a
// termination request ends it as a normal quit does (its whole teardown runs,
// which the sanitizer build checks, and the hand-over socket goes).
#define BOOST_PROCESS_USE_STD_FS
#include <gtest/gtest.h>

#include <boost/process.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <signal.h>
#include <thread>

namespace bp = boost::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class TempFolder {
public:
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "kavex-window-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
        fs::create_directories(path_ / "home");
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads lines until one contains `text`.
bool wait_for_line(bp::ipstream& out, std::string_view text, std::string& seen) {
    std::string line;
    while (std::getline(out, line)) {
        seen += line + "\n";
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(ProgramWindow, OpensTheWindowAndTakesOverLaterStarts) {
    TempFolder dir;
    bp::environment env = boost::this_process::environment();
    env["XDG_RUNTIME_DIR"] = dir.path().string();
    env["HOME"] = (dir.path() / "home").string();
    env["KAVEX_DATA_DIR"] = (dir.path() / "data").string();
    env["KAVEX_VAULT_FILE"] = (dir.path() / "data" / "vault.json").string();
    env["KAVEX_LOG"] = "info";
    env["NO_COLOR"] = "1";

    bp::ipstream out;
    const fs::path errors = dir.path() / "stderr.txt";
    bp::child program(KAVEX_PROGRAM, env, bp::std_out > out, bp::std_err > errors, bp::std_in < bp::null);
    // Ends a program that hangs, so that the reads below end too.
    std::atomic<bool> done = false;
    std::thread watchdog([&] {
        for (int i = 0; i < 900 && !done; ++i) std::this_thread::sleep_for(100ms);
        if (!done && program.running()) program.terminate();
    });

    std::string seen;
    EXPECT_TRUE(wait_for_line(out, "window main: first frame of the page drawn", seen)) << seen;
    EXPECT_EQ(seen.find("icon is missing"), std::string::npos) << seen;
    // A start that works has nothing to warn about, nor have the libraries.
    EXPECT_EQ(seen.find(" warning "), std::string::npos) << seen;

    bp::child second(KAVEX_PROGRAM, bp::args({"kavexdesktop://v1/import?x=1"}), env, bp::std_out > bp::null,
                     bp::std_err > bp::null, bp::std_in < bp::null);
    ASSERT_TRUE(second.wait_for(20s));
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(wait_for_line(out, "a second start handed over 2 arguments", seen)) << seen;
    // The running instance queues the link and its page takes it (shown as a notice, then dismissed).
    EXPECT_TRUE(wait_for_line(out, "resource link 1 waits for the front end", seen)) << seen;
    EXPECT_TRUE(wait_for_line(out, "resource link 1 dismissed by the front end", seen)) << seen;
    EXPECT_TRUE(program.running());

    const fs::path socket = dir.path() / "com.morvane.desktop.sock";
    EXPECT_TRUE(fs::exists(socket));
    ASSERT_EQ(::kill(program.id(), SIGTERM), 0);
    EXPECT_TRUE(program.wait_for(30s));
    done = true;
    watchdog.join();
    EXPECT_FALSE(program.running());
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_FALSE(fs::exists(socket));
    std::ifstream error_stream(errors);
    const std::string error_text{std::istreambuf_iterator<char>(error_stream), std::istreambuf_iterator<char>()};
    // (A library's warning about the machine, a missing session bus say, is not the program's.)
    for (const char* complaint : {"CRITICAL", " warning "})
        EXPECT_EQ(error_text.find(complaint), std::string::npos) << error_text;
}

TEST(ProgramWindow, AStartThatCannotLoadLeadsWithWhatIsWrongAndWhatToDo) {
    TempFolder dir;
    bp::environment env = boost::this_process::environment();
    env["XDG_RUNTIME_DIR"] = dir.path().string();
    env["HOME"] = (dir.path() / "home").string();
    env["KAVEX_DATA_DIR"] = (dir.path() / "data").string();
    env["KAVEX_VAULT_FILE"] = (dir.path() / "data" / "vault.json").string();
    env["KAVEX_LOG"] = "info";
    env["NO_COLOR"] = "1";
    fs::create_directories(dir.path() / "data" / "settings.json");

    bp::ipstream out;
    const fs::path errors = dir.path() / "stderr.txt";
    bp::child program(KAVEX_PROGRAM, env, bp::std_out > out, bp::std_err > errors, bp::std_in < bp::null);
    std::atomic<bool> done = false;
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
        if (!done && program.running()) program.terminate();
    });
    std::string seen;
    const std::string_view shown = "the start refusal is shown: ";
    EXPECT_TRUE(wait_for_line(out, shown, seen)) << seen;
    const std::string text = seen.substr(seen.find(shown) + shown.size());
    // A sentence of what is wrong and what to do comes first; the system's own detail last.
    EXPECT_TRUE(text.starts_with("无法读取设置文件。请确认该位置是一个当前用户可以读写的普通文件")) << text;
    const auto place = text.find("位置：" + (dir.path() / "data" / "settings.json").string());
    const auto detail = text.find("详细信息：Io: ");
    EXPECT_NE(place, std::string::npos) << text;
    EXPECT_NE(detail, std::string::npos) << text;
    EXPECT_LT(place, detail) << text;

    // Closing it (here by a termination request) ends the start that failed.
    ASSERT_EQ(::kill(program.id(), SIGTERM), 0);
    EXPECT_TRUE(program.wait_for(20s));
    done = true;
    watchdog.join();
    EXPECT_EQ(program.exit_code(), 1);
}
