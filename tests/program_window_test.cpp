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
#include <functional>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "support/build_tree.hpp"
#include "support/child_limits.hpp"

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

// Ends a program that hangs (after the limit on a child's run), so that the
// reads of its output end too.
void end_if_hung(bp::child& program, const std::atomic<bool>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kavex::test::kChildRunLimit;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (!done && program.running()) program.terminate();
}

// Reads lines until one contains `text`.
bool wait_for_line(bp::ipstream& out, std::string_view text, std::string& seen) {
    std::string line;
    while (std::getline(out, line)) {
        seen += line + "\n";
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The program's environment: everything it keeps inside the temp folder.
bp::environment program_env(const TempFolder& dir) {
    bp::environment env = boost::this_process::environment();
    env["XDG_RUNTIME_DIR"] = dir.path().string();
    env["HOME"] = (dir.path() / "home").string();
    env["KAVEX_DATA_DIR"] = (dir.path() / "data").string();
    env["KAVEX_VAULT_FILE"] = (dir.path() / "data" / "vault.json").string();
    env["KAVEX_LOG"] = "info";
    env["NO_COLOR"] = "1";
    return env;
}

// A listening socket on a free port of 127.0.0.1.
int loopback_listener(int backlog, std::uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0)
        throw std::runtime_error("no loopback port");
    port = ntohs(at.sin_port);
    return listener;
}

// A port on 127.0.0.1 that takes one connection, reads what comes and never
// answers: a TLS handshake with it waits for good.
class SilentPort {
public:
    SilentPort() {
        listener_ = loopback_listener(8, port_);
        reader_ = std::thread([this] {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            connection_ = c;
            char byte = 0;
            if (::recv(c, &byte, 1, 0) == 1) asked_.set_value();
        });
    }
    ~SilentPort() {
        ::shutdown(listener_, SHUT_RDWR);
        if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        reader_.join();
        ::close(listener_);
        if (connection_ >= 0) ::close(connection_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Whether a request's first bytes came within the time.
    bool asked_within(std::chrono::nanoseconds limit) { return asked_.get_future().wait_for(limit) == std::future_status::ready; }

private:
    int listener_ = -1;
    std::atomic<int> connection_ = -1;
    std::uint16_t port_ = 0;
    std::promise<void> asked_;
    std::thread reader_;
};

// A plain HTTP server on 127.0.0.1 that answers every request with the head
// of a chunked answer and its first chunk, then sends nothing more: the
// client's transfer waits in the body for good.
class StallingServer {
public:
    StallingServer() {
        listener_ = loopback_listener(16, port_);
        acceptor_ = std::thread([this] {
            while (true) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::lock_guard lock(mutex_);
                connections_.push_back(c);
                readers_.emplace_back([this, c] { answer(c); });
            }
        });
    }
    ~StallingServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int c : connections_) ::shutdown(c, SHUT_RDWR);
        for (auto& r : readers_) r.join();
        for (int c : connections_) ::close(c);
        ::close(listener_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Whether an answer's first chunk went out within the time.
    bool streaming_within(std::chrono::nanoseconds limit) {
        return streaming_.get_future().wait_for(limit) == std::future_status::ready;
    }

private:
    void answer(int c) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        constexpr std::string_view reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n";
        if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
        if (!streamed_.exchange(true)) streaming_.set_value();
        // Held open, silent, until the server goes.
        while (::recv(c, buffer, sizeof buffer, 0) > 0) {
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> readers_;
    std::atomic<bool> streamed_ = false;
    std::promise<void> streaming_;
    std::thread acceptor_;
};

}  // namespace

TEST(ProgramWindow, OpensTheWindowAndTakesOverLaterStarts) {
    TempFolder dir;
    bp::environment env = program_env(dir);

    bp::ipstream out;
    const fs::path errors = dir.path() / "stderr.txt";
    bp::child program(kavex::test::built(KAVEX_PROGRAM), env, bp::std_out > out, bp::std_err > errors,
                      bp::std_in < bp::null);
    // Ends a program that hangs, so that the reads below end too.
    std::atomic<bool> done = false;
    std::thread watchdog([&] { end_if_hung(program, done); });

    std::string seen;
    EXPECT_TRUE(wait_for_line(out, "window main: first frame of the page drawn", seen)) << seen;
    EXPECT_EQ(seen.find("icon is missing"), std::string::npos) << seen;
    // A start that works has nothing to warn about, nor have the libraries.
    EXPECT_EQ(seen.find(" warning "), std::string::npos) << seen;

    bp::child second(kavex::test::built(KAVEX_PROGRAM), bp::args({"kavexdesktop://v1/import?x=1"}), env,
                     bp::std_out > bp::null, bp::std_err > bp::null, bp::std_in < bp::null);
    ASSERT_TRUE(second.wait_for(kavex::test::kChildRunLimit));
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(wait_for_line(out, "a second start handed over 2 arguments", seen)) << seen;
    // The running instance queues the link and its page takes it (shown as a notice, then dismissed).
    EXPECT_TRUE(wait_for_line(out, "resource link 1 waits for the front end", seen)) << seen;
    EXPECT_TRUE(wait_for_line(out, "resource link 1 dismissed by the front end", seen)) << seen;
    EXPECT_TRUE(program.running());

    const fs::path socket = dir.path() / "com.morvane.desktop.sock";
    EXPECT_TRUE(fs::exists(socket));
    ASSERT_EQ(::kill(program.id(), SIGTERM), 0);
    EXPECT_TRUE(program.wait_for(kavex::test::kChildRunLimit));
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
    bp::environment env = program_env(dir);
    fs::create_directories(dir.path() / "data" / "settings.json");

    bp::ipstream out;
    const fs::path errors = dir.path() / "stderr.txt";
    bp::child program(kavex::test::built(KAVEX_PROGRAM), env, bp::std_out > out, bp::std_err > errors,
                      bp::std_in < bp::null);
    std::atomic<bool> done = false;
    std::thread watchdog([&] { end_if_hung(program, done); });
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
    EXPECT_TRUE(program.wait_for(kavex::test::kChildRunLimit));
    done = true;
    watchdog.join();
    EXPECT_EQ(program.exit_code(), 1);
}

namespace {

// The settings a user saved, naming `origin` as the platform and its relay.
void save_settings_naming(const TempFolder& dir, const std::string& origin) {
    const std::string saved = R"({"schema_version":1,"language":"zh-CN","issuer":")" + origin +
                              R"(","client_id":"kavex-desktop","relay_base_url":")" + origin +
                              R"(","quota_per_unit":500000})";
    fs::create_directories(dir.path() / "data");
    std::ofstream(dir.path() / "data" / "settings.json") << saved;
}

// Starts the program, asks it to end once `reached` says its request reached
// the server, and gives back what it wrote on standard error (a program that
// did not end in time is killed).
std::string terminated_while_asking(const TempFolder& dir, const std::function<bool()>& reached) {
    const fs::path output = dir.path() / "stdout.txt";
    const fs::path errors = dir.path() / "stderr.txt";
    bp::child program(kavex::test::built(KAVEX_PROGRAM), program_env(dir), bp::std_out > output, bp::std_err > errors,
                      bp::std_in < bp::null);
    EXPECT_TRUE(reached());
    EXPECT_EQ(::kill(program.id(), SIGTERM), 0);
    const bool ended = program.wait_for(kavex::test::kChildRunLimit);
    if (!ended) program.terminate();
    EXPECT_TRUE(ended);
    std::ifstream error_stream(errors);
    std::string error_text{std::istreambuf_iterator<char>(error_stream), std::istreambuf_iterator<char>()};
    EXPECT_EQ(program.exit_code(), 0) << error_text;
    return error_text;
}

}  // namespace

// Ended while a request of the page still waits on its server (here the
// platform's, which never answers the TLS handshake): the transfer is given
// back as the runtime stops, so the teardown ends cleanly and at once (the
// sanitizer build checks that nothing outlives the App), and the settings the
// user saved are still there.
TEST(ProgramWindow, ATerminationWhileARequestWaitsEndsCleanly) {
    TempFolder dir;
    SilentPort silent;
    const std::string origin = "https://127.0.0.1:" + std::to_string(silent.port());
    save_settings_naming(dir, origin);
    (void)terminated_while_asking(dir, [&] { return silent.asked_within(kavex::test::kChildRunLimit); });
    std::ifstream settings(dir.path() / "data" / "settings.json");
    const std::string kept{std::istreambuf_iterator<char>(settings), std::istreambuf_iterator<char>()};
    EXPECT_NE(kept.find(R"("issuer":")" + origin + '"'), std::string::npos) << kept;
}

// Ended while an answer of the platform is coming (its head and a first piece
// of its body came, the rest never does): the transfer waiting in the body is
// given back as the runtime stops and the teardown ends cleanly; under the
// sanitizers nothing of the transfer may outlive the runtime it answered on.
TEST(ProgramWindow, ATerminationWhileAnAnswerIsComingEndsCleanly) {
    TempFolder dir;
    StallingServer server;
    save_settings_naming(dir, "http://127.0.0.1:" + std::to_string(server.port()));
    const std::string error_text =
        terminated_while_asking(dir, [&] { return server.streaming_within(kavex::test::kChildRunLimit); });
    for (const char* complaint : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(error_text.find(complaint), std::string::npos) << error_text;
}
