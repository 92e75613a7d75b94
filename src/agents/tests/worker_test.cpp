// The install worker end to end: the desktop side starts the real worker
// program (unelevated, standing in for the elevated start), which connects
// back over loopback TCP and installs with fake node, npm and msiexec.exe
// against the fake sites.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/ip/tcp.hpp>

#include "agents/tool_install.hpp"
#include "agents/worker_client.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "install/tests/install_test_support.hpp"
#include "platform/environment.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/process.hpp"
#include "support/real_clients.hpp"
#include "support/build_tree.hpp"
#include "support/child_limits.hpp"

using namespace kavex;
using namespace kavex::agents;
using namespace kavex::install_test;
using kavex::fakes::FakeInstallSites;
namespace fs = std::filesystem;

namespace {

bool process_gone(int pid) {
    if (pid <= 0) return false;
    for (int i = 0; i < 100; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The "pid" a fake tool recorded in its call line.
int recorded_pid(const std::string& call) {
    auto at = call.find("\"pid\":");
    return at == std::string::npos ? -1 : std::stoi(call.substr(at + 6));
}

class Worker : public ::testing::Test {
protected:
    InstallMachine machine;
    ScopedEnv data{"KAVEX_DATA_DIR", (machine.root() / "data").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (machine.root() / "config").string()};
    ScopedEnv codex_home{"CODEX_HOME", (machine.root() / "codex-home").string()};
    FakeInstallSites sites;
    ScopedEnv mirror{"KAVEX_TEST_MIRROR", sites.mirror()};
    ScopedEnv registry{"KAVEX_TEST_REGISTRY", sites.registry()};
    ScopedEnv ca{"KAVEX_TEST_CA_FILE", (machine.root() / "ca.pem").string()};
    // The worker's system folders: the fake tools, which only this test's user can change.
    ScopedEnv system_path{"KAVEX_TEST_SYSTEM_PATH", machine.tools().dir().string()};
    Net net{sites.pki().ca_cert_pem};
    std::vector<install::InstallProgress> relayed;

    void SetUp() override {
        kavex::test::write_file(machine.root() / "ca.pem", sites.pki().ca_cert_pem);
        sites.set_package("@openai/codex", "0.160.0", {"0.153.4", "0.160.0"});
        machine.tools().set_ca(sites.pki().ca_cert_pem);
        for (const char* tool : {"node", "npm", "msiexec.exe"}) machine.tools().plant(tool);
        machine.tools().set_table(kWorkingNodeTools);
    }
    AgentInstallEnv env(platform::ElevatedLauncher launcher = platform::unelevated_launcher()) {
        AgentInstallEnv e;
        e.launch.is_elevated = []() -> Result<bool> { return false; };
        e.launch.launcher = std::move(launcher);
        e.launch.program = kavex::test::built(KAVEX_TEST_WORKER);
        e.launch.hello_limit = 15s;
        const auto tools = machine.tool_host();
        e.codex_host = [tools] {
            codex::CodexInstallHost h;
            h.setup.tools = tools;
            return h;
        };
        return e;
    }
    install::ProgressSink relay() {
        return [this](const install::InstallProgress& p) { relayed.push_back(p); };
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& p : relayed) out.push_back(p.stage);
        return out;
    }
    Result<install::CodexCliInstallResult> install_codex(const AgentInstallEnv& e, std::string pinned = "0.153.4") {
        return net.run(install_codex_cli(e, net.runtime().blocking_pool(), std::move(pinned), relay()));
    }
};

}  // namespace

TEST_F(Worker, InstallsTheCodexCliAndRelaysItsProgress) {
    auto r = install_codex(env());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(stages(), (std::vector<std::string>{"permissions", "checking", "checking-node", "checking-npm",
                                                  "npm-install-npmmirror", "cli-checking-update", "cli-update-skipped"}));
    EXPECT_EQ(r->install.version, "0.153.4");
    EXPECT_EQ(r->install.source, sites.registry());
    EXPECT_EQ(r->install.path, machine.tools().dir() / "prefix" / "bin" / "codex");
    // npm ran with a home of the worker's own, not the user's, gone once the worker answered.
    auto npm = machine.tools().calls_of("npm");
    ASSERT_FALSE(npm.empty());
    const auto call = json::parse_json_value(npm.back()).value();
    const std::string seen_home(call["env"]["CODEX_HOME"].as_str());
    EXPECT_TRUE(seen_home.starts_with("/tmp/kavex-worker-home-")) << seen_home;
    EXPECT_EQ(call["env"]["HOME"].as_str(), seen_home);
    EXPECT_FALSE(fs::exists(seen_home));
    EXPECT_FALSE(fs::exists(machine.root() / "codex-home"));
    // The tools folder is on the user's Path and recorded; the CLI outside it is not.
    auto manifest = clients::load_manifest();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->path_entries, std::vector<std::string>{bin_dir().string()});
    EXPECT_TRUE(manifest->binaries.empty());
    EXPECT_EQ(platform::read_user_path_value().value(), bin_dir().string());
}

// The worker runs as root while the Codex home it serves is the user's:
// what it runs gets a home of its own, so the real Codex CLI asked for its
// version (it makes folders and links in its home even for that) leaves
// nothing in the user's Codex home, and the private home is gone when the
// worker has answered. A killed worker's private home goes at the next one.
TEST_F(Worker, WhatTheWorkerRunsLeavesNothingInTheUsersCodexHome) {
    auto codex = kavex::test::real_clients::codex();
    KAVEX_NEED_REAL_CLIENT(codex);
    // Outside the system's temporary folder, where the real Codex makes its links.
    kavex::test::TempDir user_codex(fs::path("/var/tmp"));
    ScopedEnv codex_env{"CODEX_HOME", user_codex.path().string()};
    // The real CLI as the installation the worker finds on its system path,
    // noting the homes it was given.
    const fs::path seen = machine.root() / "codex-homes";
    fakes::write_script(machine.tools().dir() / "codex", "echo \"$HOME|$CODEX_HOME\" >> '" + seen.string() +
                                                           "'\nexec /usr/bin/node '" +
                                                           fs::canonical(codex.program).string() + "' \"$@\"\n");
    // What a killed worker left, and a folder of a worker that still runs.
    platform::ChildCommand ended;
    ended.program = "/bin/true";
    const int dead = platform::start_process(ended).value();
    while (!platform::try_reap(dead)) std::this_thread::sleep_for(10ms);
    const fs::path left = fs::path("/tmp") / ("kavex-worker-home-" + std::to_string(dead) + "-a1b2c3");
    const fs::path live = fs::path("/tmp") / ("kavex-worker-home-" + std::to_string(::getpid()) + "-a1b2c3");
    for (const auto& p : {left, live}) fs::create_directories(p / ".codex");

    auto r = install_codex(env());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->install.source, "existing installation");
    EXPECT_TRUE(r->install.version.starts_with("0.")) << r->install.version;
    EXPECT_TRUE(kavex::test::names_in(user_codex.path()).empty()) << kavex::test::names_in(user_codex.path()).front();
    const std::string homes = kavex::test::read_file(seen).value_or("");
    ASSERT_FALSE(homes.empty());
    const std::string first = homes.substr(0, homes.find('\n'));
    const std::string home = first.substr(0, first.find('|'));
    EXPECT_EQ(first, home + "|" + home);
    EXPECT_TRUE(home.starts_with("/tmp/kavex-worker-home-")) << home;
    EXPECT_FALSE(fs::exists(home));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(live));
    fs::remove_all(live);
}

TEST_F(Worker, InstallsNodeOnlyWhenAskedAndTheResultComesBack) {
    fs::remove(machine.tools().dir() / "node");
    auto r = net.run(install_node_22(env(), net.runtime().blocking_pool(), relay()));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, "installed");
    EXPECT_EQ(stages(), (std::vector<std::string>{"node-lts", "verified", "node-installed"}));
    auto msi = machine.tools().calls_of("msiexec.exe");
    ASSERT_EQ(msi.size(), 1u);
    // The installer ran the verified bytes from a copy outside the user's cache.
    const auto call = json::parse_json_value(msi[0]).value();
    const std::string package(call["args"].at(1)->as_str());
    EXPECT_FALSE(lies_under(package, home_dir())) << package;
    EXPECT_EQ(call["files"][package].as_str(), sites.msi_sha256());
    EXPECT_FALSE(fs::exists(package));
}

TEST_F(Worker, AnInstallerSwappedAfterItsCheckIsNotRun) {
    fs::remove(machine.tools().dir() / "node");
    ScopedEnv swap("KAVEX_TEST_SWAP_PACKAGE", "1");
    auto r = net.run(install_node_22(env(), net.runtime().blocking_pool(), relay()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::CHECKSUM_MISMATCH);
    EXPECT_EQ(r.error().message(), "the installer package changed after it was verified; it was not run");
    EXPECT_TRUE(machine.tools().calls_of("msiexec.exe").empty());
    // The package was downloaded into the worker's own home, not the user's.
    EXPECT_FALSE(fs::exists(runtime_dir() / "node-cache"));
}

TEST_F(Worker, ProgramsOnTheDesktopsPathOrInFoldersOthersCanChangeAreNeverRun) {
    // The user's own npm, node and codex, first on the PATH the desktop sends.
    const fs::path planted_dir = machine.root() / "user-bin";
    fs::create_directories(planted_dir);
    fakes::FakeToolBox planted(kavex::test::built(KAVEX_FAKE_TOOL), planted_dir);
    for (const char* tool : {"npm", "node", "codex"}) planted.plant(tool);
    planted.set_table(R"({"rules":[{"tool":"codex","stdout":"codex-cli 0.160.0\n"},)"
                      R"({"tool":"node","stdout":"v22.12.0\n"},{"tool":"npm","stdout":"10.9.0\n"}]})");
    // And a codex where the worker looks first, in a folder anyone may write to.
    const fs::path open_dir = bin_dir();
    fs::create_directories(open_dir);
    planted.plant_at(open_dir / "codex", "codex");
    fs::permissions(open_dir, fs::perms::all);

    auto e = env();
    install::ToolHost tools = machine.tool_host();
    tools.process_environment = [path = planted_dir.string() + ":" + machine.tools().dir().string(),
                                 home = machine.home().string()] {
        return std::vector<platform::StoredVariable>{{"PATH", path}, {"HOME", home}};
    };
    e.codex_host = [tools] {
        codex::CodexInstallHost h;
        h.setup.tools = tools;
        return h;
    };
    auto r = install_codex(e);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->install.path, machine.tools().dir() / "prefix" / "bin" / "codex");
    EXPECT_TRUE(planted.calls().empty()) << planted.calls().front();
    // npm reads none of the user's settings and keeps a cache of its own.
    std::string npm;
    for (const auto& call : machine.tools().calls_of("npm"))
        if (call.find(R"("args":["install")") != std::string::npos) npm = call;
    ASSERT_FALSE(npm.empty());
    EXPECT_NE(npm.find("\"--userconfig=/dev/null\""), std::string::npos) << npm;
    EXPECT_NE(npm.find("\"--cache="), std::string::npos) << npm;
    fs::permissions(open_dir, fs::perms::owner_all);
}

TEST_F(Worker, ARefusedOrFailedElevationStartsNothing) {
    machine.tools().plant("pkexec");
    machine.tools().set_table(R"({"rules":[{"tool":"pkexec","match":["dismiss"],"exit":126},{"tool":"pkexec","exit":127}]})");
    auto through = [&](const char* home) {
        return platform::elevated_launcher_through(machine.tools().dir() / "pkexec", home);
    };
    auto cancelled = install_codex(env(through("dismiss")));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().code(), ErrorCode::INSTALL_PERMISSION_REQUIRED);
    EXPECT_EQ(cancelled.error().message(), "Administrator permission was cancelled. Choose Retry and approve the system's authorization prompt.");
    auto failed = install_codex(env(through("/home/x")));
    EXPECT_EQ(failed.error().message(), "Unable to start the administrator installer: exit code: 127");
    // The request asked for the worker with the user's HOME kept.
    auto call = machine.tools().calls_of("pkexec").back();
    EXPECT_NE(
        call.find("\"HOME=/home/x\",\"" + kavex::test::built(KAVEX_TEST_WORKER) + "\",\"--kavex-install-worker\""),
        std::string::npos)
        << call;
    EXPECT_EQ(stages(), (std::vector<std::string>{"permissions", "permissions"}));
}

TEST_F(Worker, AWorkerThatNeverConnectsIsEndedAfterTheLimit) {
    int started = -1;
    auto e = env([&started](const fs::path&, const std::vector<std::string>&) -> std::expected<int, platform::LaunchFailure> {
        platform::ChildCommand c;
        c.program = "/bin/sleep";
        c.arguments = {"30"};
        started = platform::start_process(c).value();
        return started;
    });
    e.launch.hello_limit = 300ms;
    auto r = install_codex(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The administrator installer did not connect. Choose Retry to start again.");
    EXPECT_TRUE(process_gone(started));
}

TEST_F(Worker, StrangersOnTheListenerAreDroppedAndAnotherAccountIsRefused) {
    // Before the real worker: one connection with a wrong nonce, one with the
    // right nonce (it is on the worker's command line) from a socket that is
    // not the worker's, and one that says nothing.
    std::vector<platform::LoopbackConnection> strangers;
    auto e = env([&strangers](const fs::path& program, const std::vector<std::string>& args) {
        const auto port = static_cast<std::uint16_t>(std::stoi(args[2]));
        const std::string& nonce = args[3];
        for (const std::string& line :
             {R"({"nonce":")" + std::string(64, '0') + R"(","home":"/","elevated":true})" "\n",
              R"({"nonce":")" + nonce + R"(","home":")" + home_dir().string() + R"(","elevated":true})" "\n",
              std::string()}) {
            auto c = platform::LoopbackConnection::connect(port, 5000ms).value();
            if (!line.empty()) {
                EXPECT_FALSE(c.write_all(line));
            }
            strangers.push_back(std::move(c));
        }
        return platform::unelevated_launcher()(program, args);
    });
    e.launch.first_line_limit = 300ms;
    auto r = install_codex(e);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->install.version, "0.153.4");

    // A worker of another account greets with another home.
    auto other = env([this](const fs::path& program, const std::vector<std::string>& args) {
        platform::ChildCommand c;
        c.program = program;
        c.arguments = args;
        c.set_env("HOME", (machine.root() / "other-home").string());
        return std::expected<int, platform::LaunchFailure>(platform::start_process(c).value());
    });
    auto refused = install_codex(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Approve installation for the current user. Running the installer as another user would install into a "
              "different home folder.");
}

TEST_F(Worker, AWorkerThatDiesMidInstallLeavesNothingRunning) {
    machine.tools().set_table(R"({"rules":[
        {"tool":"node","match":["--version"],"stdout":"v22.12.0\n"},
        {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
        {"tool":"npm","match":["install"],"sleeper_pid_file":"{dir}/sleeper.pid","kill_parent":true,"sleep_ms":30000}]})");
    auto r = install_codex(env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::DOWNLOAD_FAILED);
    EXPECT_EQ(r.error().message(), install::kInvalidMessage);
    // The job's watchdog ended npm and what npm had started.
    auto calls = machine.tools().calls_of("npm");
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(process_gone(recorded_pid(calls.back())));
    auto sleeper = kavex::test::read_file(machine.tools().dir() / "sleeper.pid");
    ASSERT_TRUE(sleeper);
    EXPECT_TRUE(process_gone(std::stoi(*sleeper)));
}

TEST_F(Worker, TheDesktopsTimeLimitEndsTheWorkerAndItsInstaller) {
    machine.tools().set_table(R"({"rules":[
        {"tool":"node","match":["--version"],"stdout":"v22.12.0\n"},
        {"tool":"npm","match":["--version"],"stdout":"10.9.0\n"},
        {"tool":"npm","match":["install"],"sleeper_pid_file":"{dir}/sleeper.pid","sleep_ms":30000}]})");
    EXPECT_EQ(AgentInstallEnv{}.codex_worker_limit, 3600s);
    // The limit must end the install while npm runs, which may take the
    // worker a while to reach on a loaded machine: a limit that ran out
    // before npm's install started is tried again with twice as long.
    const fs::path sleeper_file = machine.tools().dir() / "sleeper.pid";
    for (auto limit : {std::chrono::nanoseconds(2s), std::chrono::nanoseconds(4s), std::chrono::nanoseconds(8s),
                       std::chrono::nanoseconds(15s)}) {
        SCOPED_TRACE(std::to_string(limit.count() / 1'000'000) + " ms");
        auto e = env();
        e.codex_worker_limit = limit;
        auto r = install_codex(e);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), ErrorCode::DOWNLOAD_FAILED);
        EXPECT_EQ(r.error().message(), "The administrator installation timed out. Choose Retry to check and resume.");
        auto calls = machine.tools().calls_of("npm");
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(process_gone(recorded_pid(calls.back())));
        auto sleeper = kavex::test::read_file(sleeper_file);
        if (!sleeper && limit < 15s) continue;
        EXPECT_TRUE(process_gone(std::stoi(sleeper.value_or("-1"))));
        break;
    }
}

TEST(WorkerProgram, RefusesBadArgumentsAStrangerAndMissingRights) {
    struct Case {
        std::vector<std::string> args;
        bool unelevated;
        std::string err;
    } cases[] = {
        {{"1", "65536", std::string(64, 'a')}, false, "InstallPermissionRequired: Invalid installer port\n"},
        {{"1", "1", std::string(64, 'a')}, true,
         "InstallPermissionRequired: Start installation from the desktop app and approve the system's administrator "
         "request (pkexec or sudo).\n"},
    };
    for (const auto& c : cases) {
        ScopedEnv unelevated("KAVEX_TEST_WORKER_UNELEVATED", c.unelevated ? std::optional<std::string>("1") : std::nullopt);
        kavex::test::TempDir dir;
        platform::ChildCommand cmd;
        cmd.program = kavex::test::built(KAVEX_TEST_WORKER);
        cmd.arguments = {"--kavex-install-worker"};
        cmd.arguments.insert(cmd.arguments.end(), c.args.begin(), c.args.end());
        auto out = platform::run_command_with_limits(cmd, kavex::test::kChildRunLimit);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status, 1u);
        EXPECT_EQ(out->stderr_bytes, c.err);
    }

    // A listener that is not its parent's: the worker refuses to greet it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    platform::ChildCommand cmd;
    cmd.program = kavex::test::built(KAVEX_TEST_WORKER);
    cmd.arguments = {"--kavex-install-worker", "1", std::to_string(acceptor.local_endpoint().port()), std::string(64, 'a')};
    auto out = platform::run_command_with_limits(cmd, kavex::test::kChildRunLimit);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 1u);
    EXPECT_EQ(out->stderr_bytes,
              "InstallPermissionRequired: The installer connection does not belong to the desktop that started it.\n");
}

namespace {

// The desktop's reader against lines a test writes itself.
class ScriptedWorker : public ::testing::Test {
protected:
    Net net{""};
    Result<install::WorkerEvent> first_event(const std::string& lines, bool node) {
        boost::asio::ip::tcp::acceptor acceptor(net.runtime().executor(), {boost::asio::ip::address_v4::loopback(), 0});
        const auto port = acceptor.local_endpoint().port();
        std::thread writer([port, lines] {
            auto c = platform::LoopbackConnection::connect(port, 5000ms).value();
            (void)c.write_all(lines);
        });
        auto socket = acceptor.accept();
        writer.join();
        WorkerConnection conn(std::move(socket), {}, -1);
        relayed.clear();
        install::ProgressSink sink = [this](const install::InstallProgress& p) { relayed.push_back(p); };
        if (node) {
            auto r = net.run(await_installer_worker_result(conn, sink));
            if (!r) return fail(std::move(r.error()));
            return install::WorkerEvent{install::WorkerNodeFinished{std::move(*r)}};
        }
        auto r = net.run(await_installer_worker_codex_result(conn, sink));
        if (!r) return fail(std::move(r.error()));
        return install::WorkerEvent{install::WorkerFinished{std::move(*r)}};
    }
    std::vector<install::InstallProgress> relayed;
};

}  // namespace

TEST_F(ScriptedWorker, UnexpectedEndingsAndProgressWithoutTotal) {
    const std::string progress = R"({"Progress":{"stage":"download","downloaded":7,"total":null}})" "\n";
    const std::string finished = R"({"Finished":{"Err":{"code":"NODE_INSTALL_REQUIRED","message":"no npm"}}})" "\n";
    const std::string node_finished = R"({"NodeFinished":{"Ok":{"ok":true,"status":"installed","detail":"d",)"
                                      R"("recheck_now":true,"node_path":null,"manual_handoff":false}}})" "\n";
    EXPECT_EQ(first_event(progress + finished, true).error().message(), "Unexpected Codex installer response");
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].total, std::nullopt);
    EXPECT_EQ(first_event(node_finished, false).error().message(), "Unexpected Node.js installer response");
    // The worker's own failure comes back unchanged.
    auto own = first_event(finished, false);
    EXPECT_EQ(own.error().code(), ErrorCode::NODE_INSTALL_REQUIRED);
    EXPECT_EQ(own.error().message(), "no npm");
    EXPECT_TRUE(first_event(node_finished, true));
    EXPECT_EQ(first_event(progress, true).error().message(), install::kInvalidMessage);
    EXPECT_EQ(first_event("{\"Started\":1}\n", true).error().code(), ErrorCode::INTERNAL);
}

namespace {

// The same machine without the Windows Installer, as Linux has it.
class LinuxWorker : public Worker {
protected:
    void SetUp() override {
        Worker::SetUp();
        fs::remove(machine.tools().dir() / "msiexec.exe");
    }
    AgentInstallEnv linux_env(bool system_npm) {
        AgentInstallEnv e = env();
        e.system_program = [system_npm](const fs::path&) { return system_npm; };
        e.network.ca_bundle_pem = sites.pki().ca_cert_pem;
        e.network.system_proxy_allowed = false;
        const auto tools = machine.tool_host();
        const fs::path user_tools = machine.root() / "data" / "tools";
        e.codex_host = [tools, user_tools, this] {
            codex::CodexInstallHost h;
            h.setup.tools = tools;
            h.setup.tools.own_bin = (user_tools / "bin").string();
            h.setup.tools_folder = user_tools;
            h.setup.endpoints.node_mirrors = {sites.mirror()};
            h.setup.endpoints.node_checksum_sites = {sites.mirror()};
            h.setup.endpoints.npm_mirror = sites.registry();
            h.updater.prefixes = {};
            h.updater.cli.tools = h.setup.tools;
            return h;
        };
        return e;
    }
};

}  // namespace

// Without Node.js the user's own one is unpacked and the CLI installed with
// it, all in the desktop: nobody is asked, no worker starts, and both tools
// folders join the user's Path.
TEST_F(LinuxWorker, WithoutNodeTheDesktopInstallsIntoTheUsersToolsFolderAndAsksNobody) {
    fs::remove(machine.tools().dir() / "node");
    fs::remove(machine.tools().dir() / "npm");
    auto e = linux_env(true);
    e.launch.launcher = [](const fs::path&, const std::vector<std::string>&) -> std::expected<int, platform::LaunchFailure> {
        ADD_FAILURE() << "a worker was started";
        return std::unexpected(platform::LaunchFailure{platform::LaunchFailure::Kind::other, "not here"});
    };
    auto r = install_codex(e);
    ASSERT_TRUE(r) << r.error().display();
    auto seen = stages();
    std::erase(seen, "download");
    EXPECT_EQ(seen, (std::vector<std::string>{"checking", "checking-node", "checking-npm", "node-install", "node-lts",
                                              "verified", "node-unpack", "node-installed", "recheck", "checking-node",
                                              "checking-npm", "npm-install-npmmirror", "cli-checking-update",
                                              "cli-up-to-date"}));
    const fs::path user_tools = machine.root() / "data" / "tools";
    EXPECT_EQ(r->install.path, user_tools / "bin" / "codex");
    EXPECT_EQ(r->install.version, "0.153.4");
    auto manifest = clients::load_manifest();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->path_entries, (std::vector<std::string>{(user_tools / "bin").string(), bin_dir().string()}));
    EXPECT_EQ(platform::read_user_path_value().value(), bin_dir().string() + ":" + (user_tools / "bin").string());
    EXPECT_TRUE(machine.tools().calls_of("npm").empty()) << "the machine's npm ran";
}

// A system npm installs for all users: the administrator is asked once the
// detection is done, and the worker looks again for itself.
TEST_F(LinuxWorker, ASystemNpmIsAskedForAfterTheDetection) {
    auto r = install_codex(linux_env(true));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "checking-node", "checking-npm", "permissions", "checking",
                                                  "checking-node", "checking-npm", "npm-install-npmmirror",
                                                  "cli-checking-update", "cli-update-skipped"}));
    EXPECT_EQ(r->install.path, machine.tools().dir() / "prefix" / "bin" / "codex");

    // The user's own npm installs in the desktop, with nobody asked.
    fs::remove_all(machine.tools().dir() / "prefix");
    relayed.clear();
    auto own = install_codex(linux_env(false));
    ASSERT_TRUE(own) << own.error().display();
    EXPECT_EQ(stages(), (std::vector<std::string>{"checking", "checking-node", "checking-npm", "npm-install-npmmirror",
                                                  "cli-checking-update", "cli-update-skipped"}));
}

// Node.js 22 for Claude Code takes the same road: an older one of the
// machine's stays, the user's own goes first, and its bin joins the Path.
TEST_F(LinuxWorker, NodeForClaudeCodeGoesIntoTheUsersToolsFolderBesideAnOlderOne) {
    machine.tools().set_table(R"({"rules":[{"tool":"node","match":["--version"],"stdout":"v20.18.1\n"},
                                           {"tool":"npm","match":["--version"],"stdout":"10.8.2\n"}]})");
    auto e = linux_env(false);
    auto r = net.run(install_node_22(e, net.runtime().blocking_pool(), relay()));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, "installed");
    const fs::path user_tools = machine.root() / "data" / "tools";
    const auto tools = e.codex_host().setup.tools;
    EXPECT_EQ(install::probe_node(tools).path, (user_tools / "bin" / "node").string());
    EXPECT_TRUE(install::has_node_22_or_newer(install::probe_node(tools)));
    EXPECT_EQ(clients::load_manifest()->path_entries, std::vector<std::string>{(user_tools / "bin").string()});
}
