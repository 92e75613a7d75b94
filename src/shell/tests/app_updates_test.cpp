// The update flow against the fake update site over HTTPS: check, download
// with progress, digest and signature checks, installation by replacing the
// installed program file, and every refusal that must leave that file as it was.
#include <gtest/gtest.h>

#include <boost/process.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/async/runtime.hpp"
#include "core/json/writer.hpp"
#include "fakes/update_feed.hpp"
#include "shell/app_updates.hpp"
#include "support/build_tree.hpp"

namespace json = kavex::json;
namespace async = kavex::async;
namespace fakes = kavex::fakes;
using kavex::SystemTime;
using namespace kavex::shell;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phase = AppUpdatePhase;

namespace {

// Reads in binary mode, so comparisons are byte for byte. A missing file gives an empty string,
// which then fails the comparison with the expected text instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own temporary folder with an installed program and its install record, a fake
// feed that offers version 1.3.0, and an updater that believes it is 1.2.7. The flow runs on the
// runtime's threads and reports through publish(), which collects the statuses in `events`; `lock`
// guards `events` and `restarted`. Time is the counter `elapsed`, which moves only when a test
// moves it.
class AppUpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name over the X characters.
        char tmpl[] = "/tmp/kavex-update-XXXXXX";
        dir = ::mkdtemp(tmpl);
        install = dir / "opt";
        fs::create_directories(install);
        // A name no other process of the machine has.
        binary = "kavex-update-test-" + std::to_string(::getpid());
        program = install / binary;
        std::ofstream(program) << "installed 1.2.7\n";
        fs::permissions(program, fs::perms::owner_all);
        // The program counts as an installed build only when an uninstall file lies beside it, as
        // the install record test further down shows.
        std::ofstream(install / "uninstall") << "#!/bin/sh\n";
        record = dir / "install.json";
        // The folder written in quotes, as installers sometimes leave it.
        std::ofstream(record) << R"({"InstallLocation":"\")" << install.string() << R"(\"","MainBinaryName":")"
                              << binary << "\"}";
        // 16 bytes of text and 300 KiB of filler make 307216 bytes, which is ten pieces of 32 KiB,
        // the last one partly filled. That is enough for several progress events in one download.
        release.package = "installed 1.3.0\n" + std::string(300 * 1024, 'n');
        release.chunk_bytes = 32 * 1024;
        release.chunk_delay = fakes::Ms(10);  // the pieces arrive one by one
        feed.offer(release);
        configure([](UpdaterEnv&) {});
    }
    void TearDown() override {
        // The runtime goes first, as its tasks work on files in the folder that is removed next.
        runtime.shutdown();
        fs::remove_all(dir);
    }

    // Builds the whole environment afresh and applies `change` last, so a test can override any
    // default and nothing from an earlier configure() carries over. The updater object stays the
    // same, which is why tests still move `elapsed` on between two checks.
    void configure(const std::function<void(UpdaterEnv&)>& change) {
        UpdaterEnv env;
        env.network.executor = runtime.executor();
        env.network.ca_bundle_pem = feed.pki().ca_cert_pem;
        env.network.system_proxy_allowed = false;
        env.settings = UpdaterSettings{feed.key().public_key(), {feed.endpoint()}};
        // The first record does not exist, so every test that reaches an available update also
        // shows that the search goes on to the next one.
        env.install_records = {dir / "missing.json", record};
        env.running_program = program;
        env.restart = [this](const fs::path& p) {
            std::lock_guard g(lock);
            restarted = p;
        };
        // The updater's steady clock reads `elapsed` in milliseconds, so a test can pass hours
        // without waiting.
        env.steady_now = [this] { return std::chrono::steady_clock::time_point(elapsed.load() * 1ms); };
        // With no pause required between progress events, even the short download of a test
        // publishes several.
        env.progress_interval = 0ms;
        change(env);
        updates.set_env(std::move(env));
    }

    // The callback and the restart hook both take `lock`, so a test must release it before it
    // calls install_now(): the installation would wait for the lock and the test for the
    // installation.
    AppUpdates::Publish publish() {
        return [this](const AppUpdateStatus& s) {
            std::lock_guard g(lock);
            events.push_back(s);
            changed.notify_all();
        };
    }

    // The status once an event shows the phase.
    AppUpdateStatus wait_for(Phase phase) {
        // Looks at the newest event only. A phase that the flow merely passes through can be
        // missed, so wait for phases in which it comes to rest. After 60 s the wait gives up, and
        // the comparison below reports the phase reached and its error text.
        std::unique_lock g(lock);
        changed.wait_for(g, 60s, [&] { return !events.empty() && events.back().phase == phase; });
        EXPECT_FALSE(events.empty());
        // Calling back() on an empty vector is undefined, and EXPECT alone does not stop the
        // function.
        if (events.empty()) return {};
        EXPECT_EQ(json::enum_name(events.back().phase), json::enum_name(phase)) << events.back().error.value_or("");
        return events.back();
    }

    AppUpdateStatus check(bool force = true) { return updates.start_check(force, runtime, publish()); }
    AppUpdateStatus download() { return updates.start_download(runtime, publish()); }
    AppUpdateStatus install_now() {
        // A fresh mutex that nobody holds, so an installation started here is never refused
        // because of other work.
        async::AsyncMutex operation_lock;
        return runtime.block_on(updates.install(operation_lock, runtime.blocking_pool(), publish()));
    }
    // Takes the flow from a new check to the end of the download. The feed must offer a newer
    // version, and at least 3 s of `elapsed` must have passed since the last forced check, or the
    // check is refused.
    AppUpdateStatus download_to_the_end(Phase phase) {
        check();
        wait_for(Phase::Available);
        download();
        return wait_for(phase);
    }

    async::Runtime runtime{2, 2};
    fakes::FakeUpdateFeed feed;
    fakes::FakeRelease release;
    fs::path dir, install, program, record;
    std::string binary;
    AppUpdates updates{"1.2.7"};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<AppUpdateStatus> events;
    std::optional<fs::path> restarted;
    // Atomic because the test moves the clock while the runtime's threads may read it.
    std::atomic<std::int64_t> elapsed{1'000'000};
};

}  // namespace

TEST_F(AppUpdatesTest, ChecksDownloadsVerifiesInstallsAndRestarts) {
    EXPECT_EQ(json::to_compact(updates.snapshot()).value(),
              R"({"phase":"idle","current_version":"1.2.7","available_version":null,"notes":null,"downloaded":0,)"
              R"("total":null,"error":null,"last_checked_at":null})");
    // Even an unforced check goes through here, since no check has been made before it.
    auto started = check(false);
    EXPECT_EQ(started.phase, Phase::Checking);
    ASSERT_TRUE(started.last_checked_at);
    EXPECT_TRUE(started.last_checked_at->ends_with("+00:00"));
    auto available = wait_for(Phase::Available);
    EXPECT_EQ(available.available_version, "1.3.0");
    EXPECT_EQ(available.notes, "修复若干问题。");
    auto asked = feed.requests();
    // One check asks the feed exactly once; the download that follows is not part of this count.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].target.starts_with("/kavex-desktop/updater/linux/x86_64.json?check=")) << asked[0].target;

    EXPECT_EQ(download().phase, Phase::Downloading);
    auto ready = wait_for(Phase::Ready);
    EXPECT_EQ(ready.downloaded, release.package.size());
    EXPECT_EQ(ready.total, release.package.size());
    {
        std::lock_guard g(lock);
        std::size_t progress = 0;
        for (const auto& e : events)
            if (e.phase == Phase::Downloading && e.downloaded > 0) ++progress;
        EXPECT_GE(progress, 2u);  // progress events while the pieces arrive
    }
    EXPECT_EQ(read_file(program), "installed 1.2.7\n");  // nothing is replaced before the installation

    auto installing = install_now();
    EXPECT_EQ(installing.phase, Phase::Installing);
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of 300 KiB.
    EXPECT_TRUE(read_file(program) == release.package);
    // The replacement must be executable like the file it replaces, or the restart could not run
    // it.
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    std::lock_guard g(lock);
    ASSERT_TRUE(restarted);
    // The restart gets the path with symbolic links resolved, so the expected path is resolved
    // too.
    EXPECT_EQ(*restarted, fs::canonical(program));
}

TEST_F(AppUpdatesTest, ACorruptOrWronglySignedPackageIsRefusedAndTheProgramStaysAsItWas) {
    // A working key that the updater was not given: its signatures are well formed but must not
    // count.
    fakes::UpdateSigningKey stranger;
    struct Case {
        const char* what;
        std::function<void(fakes::FakeRelease&)> spoil;
    };
    // Each case spoils one thing of an otherwise good release. The corrupt download swaps only the
    // last byte and keeps the length, so a size check alone would not notice it. The wrong digest
    // is 64 hexadecimal digits long, as SHA-256 digests are, so it is refused for its value and
    // not for its form.
    const Case cases[] = {
        {"corrupt download", [](fakes::FakeRelease& r) { r.served = r.package.substr(0, r.package.size() - 1) + "X"; }},
        {"another key's signature", [&](fakes::FakeRelease& r) { r.signature = stranger.sign(r.package); }},
        {"signature of other bytes", [&](fakes::FakeRelease& r) { r.signature = feed.key().sign("other"); }},
        {"signature not base64", [](fakes::FakeRelease& r) { r.signature = "%%%"; }},
        {"digest of other bytes", [](fakes::FakeRelease& r) { r.sha256 = std::string(64, '0'); }},
    };
    for (const auto& c : cases) {
        fakes::FakeRelease spoilt = release;
        c.spoil(spoilt);
        feed.offer(spoilt);
        // 10 s on, past the 3 s during which another forced check would be ignored.
        elapsed += 10'000;
        auto failed = download_to_the_end(Phase::Error);
        EXPECT_EQ(failed.error, "更新包签名验证失败，已停止更新。请重新下载。") << c.what;
        // After a refused package nothing is left to install: the installation answers that a
        // verified download is needed first, and the program file keeps its text.
        EXPECT_EQ(install_now().error, "请先下载并验证更新包。") << c.what;
        EXPECT_EQ(read_file(program), "installed 1.2.7\n") << c.what;
    }
    // The prehashed form of the same key is accepted.
    fakes::FakeRelease prehashed = release;
    prehashed.signature = feed.key().sign(release.package, true);
    feed.offer(prehashed);
    elapsed += 10'000;
    download_to_the_end(Phase::Ready);
    std::lock_guard g(lock);
    // Covers the refused installations of the loop as well as the last download, which is ready
    // but was never installed.
    EXPECT_FALSE(restarted);
}

TEST_F(AppUpdatesTest, WhatTheFeedOffersDecidesTheCheck) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Phase phase;
        std::optional<std::string> error;
    };
    // The running version is 1.2.7. An older or equal offer and an empty answer leave the phase
    // Current; a feed without this platform is Unavailable, not an error. A broken document and a
    // server error give the same text. 1.2.8-beta.1 ranks below 1.2.8 but above 1.2.7, so it is
    // offered.
    const Case cases[] = {
        {"an older version", [&] { auto r = release; r.version = "1.2.6"; feed.offer(r); }, Phase::Current, std::nullopt},
        {"the same version", [&] { auto r = release; r.version = "1.2.7"; feed.offer(r); }, Phase::Current, std::nullopt},
        {"nothing (204)", [&] { feed.offer(std::nullopt); }, Phase::Current, std::nullopt},
        {"no package for this platform", [&] { auto r = release; r.platform_key = "windows-x86_64"; feed.offer(r); },
         Phase::Unavailable, "当前系统暂未提供在线更新包。"},
        {"a broken document", [&] { feed.break_document(200, "{\"version\":"); }, Phase::Error,
         "暂时无法检查更新，请稍后重试。"},
        {"a server error", [&] { feed.break_document(503, "{}"); }, Phase::Error, "暂时无法检查更新，请稍后重试。"},
        {"a pre-release above", [&] { auto r = release; r.version = "1.2.8-beta.1"; feed.offer(r); }, Phase::Available,
         std::nullopt},
    };
    for (const auto& c : cases) {
        c.arrange();
        elapsed += 10'000;
        // The comma operator starts the check first and then yields the status waited for.
        auto done = (check(), wait_for(c.phase));
        // Compares the absence of an error too: the pre-release case follows two failures and must
        // not carry their text along.
        EXPECT_EQ(done.error, c.error) << c.what;
    }
    EXPECT_EQ(read_file(program), "installed 1.2.7\n");
}

TEST_F(AppUpdatesTest, ChecksAreThrottledAndBusyPhasesIgnoreNewRequests) {
    check(true);
    wait_for(Phase::Available);
    std::size_t seen = 0;
    {
        std::lock_guard g(lock);
        seen = events.size();
    }
    // 2999 ms after the forced check another one is still refused, and the call returns the
    // unchanged status. One more millisecond makes 3000, which is enough for a forced check but
    // far from the 6 h of an unforced one.
    elapsed += 2'999;
    EXPECT_EQ(check(true).phase, Phase::Available);  // within 3 s of the last forced check
    elapsed += 1;
    EXPECT_EQ(check(false).phase, Phase::Available);  // unforced: 6 h
    {
        std::lock_guard g(lock);
        EXPECT_EQ(events.size(), seen);  // no event for a refused check
    }
    // Exactly 3000 ms have passed, so the limit itself already counts as long enough.
    EXPECT_EQ(check(true).phase, Phase::Checking);
    wait_for(Phase::Available);
    // A download without a fresh check is refused.
    elapsed += 86'400'000;
    // The clock has moved 86,400,000 ms, one day, since the offer was found. It is too old by
    // then, and the user is asked to check again.
    auto stale = download();
    EXPECT_EQ(stale.phase, Phase::Error);
    EXPECT_EQ(stale.error, "请重新检查更新后再下载。");
}

TEST_F(AppUpdatesTest, APortableCopyOrAnUnusableConfigurationIsUnavailableWithoutAsking) {
    // The install record still names the program in the install folder, so a program running from
    // another path is taken for a portable copy.
    configure([&](UpdaterEnv& env) { env.running_program = dir / "elsewhere"; });
    std::ofstream(dir / "elsewhere") << "copy";
    check();
    EXPECT_EQ(wait_for(Phase::Unavailable).error, "便携版暂不支持在线更新，请先安装本站正式安装版。");

    // Each entry breaks one setting of a configuration that otherwise works: a key that is a
    // placeholder or blank, no endpoint, an endpoint without HTTPS, with a user name or with a
    // fragment, certificate checks turned off, or no settings at all. All of them give the same
    // answer.
    const std::vector<std::function<void(UpdaterEnv&)>> unusable = {
        [](UpdaterEnv& env) { env.settings->pubkey = "REPLACE_WITH_KEY"; },
        [](UpdaterEnv& env) { env.settings->pubkey = "  "; },
        [](UpdaterEnv& env) { env.settings->endpoints.clear(); },
        [&](UpdaterEnv& env) { env.settings->endpoints = {"http://127.0.0.1/x.json"}; },
        [&](UpdaterEnv& env) { env.settings->endpoints = {"https://user@127.0.0.1/x.json"}; },
        [&](UpdaterEnv& env) { env.settings->endpoints = {"https://127.0.0.1/x.json#f"}; },
        [](UpdaterEnv& env) { env.settings->invalid_certificates = true; },
        [](UpdaterEnv& env) { env.settings.reset(); },
    };
    for (const auto& change : unusable) {
        configure(change);
        elapsed += 10'000;
        check();
        EXPECT_EQ(wait_for(Phase::Unavailable).error, "此版本尚未配置可用的在线更新。");
    }
    // Holds for the whole test: neither the portable copy nor any unusable configuration sent a
    // request to the feed.
    EXPECT_TRUE(feed.requests().empty());
}

TEST_F(AppUpdatesTest, ThePackageSizeLimitStopsTheDownload) {
    // The limit is 102400 bytes, and the package of the fixture is about three times as large.
    configure([](UpdaterEnv& env) { env.max_package_bytes = 100 * 1024; });
    EXPECT_EQ(download_to_the_end(Phase::Error).error, "更新包超过允许的大小，已停止下载。");
    // Announced above the limit: stopped before the body.
    auto announced = release;
    // Announces 102401 bytes, one more than allowed, but sends only 10. The body could never pass
    // the limit, so only the announced length can stop this download.
    announced.content_length = std::to_string(100 * 1024 + 1);
    announced.package = std::string(10, 'x');
    feed.offer(announced);
    elapsed += 10'000;
    EXPECT_EQ(download_to_the_end(Phase::Error).error, "更新包超过允许的大小，已停止下载。");
    // No length announced: the total is the package's size once it is stored.
    auto unannounced = release;
    unannounced.package = std::string(50 * 1024, 'y');
    // Sent in chunks, the answer carries no length. The 51200 bytes stay under the limit, and the
    // total becomes known from what was stored.
    unannounced.chunked = true;
    feed.offer(unannounced);
    elapsed += 10'000;
    auto ready = download_to_the_end(Phase::Ready);
    EXPECT_EQ(ready.total, 50u * 1024);
}

TEST_F(AppUpdatesTest, InstallationWaitsForOtherWorkAndOtherCopies) {
    download_to_the_end(Phase::Ready);
    async::AsyncMutex operation_lock;
    {
        // The held lock stands for other work in progress. It is released at the end of this
        // block; held any longer, it would cause the refusals below as well.
        auto held = operation_lock.try_lock();
        auto refused = runtime.block_on(updates.install(operation_lock, runtime.blocking_pool(), publish()));
        // The phase stays Ready and the error comes beside it, so the verified package is kept for
        // another attempt.
        EXPECT_EQ(refused.phase, Phase::Ready);
        EXPECT_EQ(refused.error, "工具正在安装、配置或迁移，请完成后再安装更新。");
    }
    // Another copy of the installed program runs.
    const fs::path other = dir / "other" / binary;
    fs::create_directories(other.parent_path());
    // A copy of sleep under the installed program's file name, in another folder. It still blocks
    // the installation, so running copies are recognised by name and not by full path.
    fs::copy_file("/bin/sleep", other);
    boost::process::child copy(other.string(), "30");
    // Gives the copy time to be running before the installation looks for it.
    std::this_thread::sleep_for(200ms);
    auto blocked = runtime.block_on(updates.install(operation_lock, runtime.blocking_pool(), publish()));
    copy.terminate();
    // Waiting also reaps the child, so no zombie process keeps the name when the installation is
    // tried again.
    copy.wait();
    EXPECT_EQ(blocked.phase, Phase::Ready);
    EXPECT_EQ(blocked.error, "请先关闭其他正在运行的助手再安装更新。");
    EXPECT_EQ(read_file(program), "installed 1.2.7\n");
    // Once it ended, the package still installs without a new download.
    EXPECT_EQ(runtime.block_on(updates.install(operation_lock, runtime.blocking_pool(), publish())).phase,
              Phase::Installing);
    EXPECT_TRUE(read_file(program) == release.package);
    // One package request in the whole test: neither refusal threw the download away.
    EXPECT_EQ(feed.package_requests(), 1u);
}

// What a program's run printed, line by line, and how it ended.
struct ProgramRun {
    std::vector<std::string> lines;
    int status = -1;
};

// Runs a program to its end in the given environment, with no input and its error output dropped.
// The output is read to the end before wait(): the other way round, a program that fills the pipe
// would block while this one waits for it.
ProgramRun run_program(const fs::path& program, std::vector<std::string> args, const boost::process::environment& env) {
    namespace bp = boost::process;
    bp::ipstream out;
    bp::child child(program.string(), bp::args(std::move(args)), env, bp::std_out > out, bp::std_err > bp::null,
                    bp::std_in < bp::null);
    ProgramRun run;
    for (std::string line; std::getline(out, line);) run.lines.push_back(line);
    child.wait();
    run.status = child.exit_code();
    return run;
}

// This process's environment for a user whose home is `home`, with the
// data folder found there by the usual rules.
boost::process::environment home_environment(const fs::path& home) {
    boost::process::environment env = boost::this_process::environment();
    // Without these two variables the data folder follows from HOME. Left in place, they could
    // lead the script and the program to the real data folder of whoever runs the tests.
    for (const char* name : {"KAVEX_DATA_DIR", "XDG_DATA_HOME"})
        if (env.count(name) != 0) env.erase(name);
    env["HOME"] = home.string();
    env["XDG_CONFIG_HOME"] = (home / ".config").string();
    return env;
}

// What a program printed on its standard output, or "" when it could not run.
std::string run_text(const std::string& name, std::vector<std::string> args) {
    namespace bp = boost::process;
    const fs::path program = fs::path("/usr/bin") / name;
    // Only /usr/bin is searched. A missing tool gives an empty text and not a failure, which lets
    // a caller skip a check that depends on the tool.
    if (!fs::exists(program)) return "";
    bp::ipstream out;
    bp::child child(program.string(), bp::args(std::move(args)), bp::std_out > out, bp::std_err > bp::null,
                    bp::std_in < bp::null);
    std::string text((std::istreambuf_iterator<char>(out)), {});
    child.wait();
    return text;
}

// scripts/install.sh makes an installed build: the program in a folder of
// its own, the install record in the data folder, a desktop entry. Run from
// there the program (here the update flow alone, with only the feed the
// test's) is the installed build and updates itself from the feed; run from
// the folder it was built in, it is the portable copy; "uninstall" takes the
// install away and leaves the data folder's own files and the user's other
// defaults in mimeapps.list.
TEST_F(AppUpdatesTest, TheInstallScriptMakesAnInstalledBuildThatUpdatesItself) {
    const fs::path home = dir / "home";
    fs::create_directories(home);
    // The process number in the name keeps programs of other test runs from counting as running
    // copies of this one.
    const fs::path built = dir / "build" / ("kavex-probe-" + std::to_string(::getpid()));
    fs::create_directories(built.parent_path());
    fs::copy_file(kavex::test::built(KAVEX_UPDATE_PROBE), built);
    std::ofstream(dir / "ca.pem") << feed.pki().ca_cert_pem;
    boost::process::environment env = home_environment(home);
    // The probe gets feed, certificate and key through its environment, so the program itself
    // needs no change to work against the fake feed.
    env["KAVEX_PROBE_FEED"] = feed.endpoint();
    env["KAVEX_PROBE_CA_FILE"] = (dir / "ca.pem").string();
    env["KAVEX_PROBE_PUBKEY"] = feed.key().public_key();

    // The user's own defaults, which the install adds one line to and the uninstall takes it back from.
    const fs::path mimeapps = home / ".config/mimeapps.list";
    // Compared byte for byte after the uninstall, so the blank line and the second section must
    // survive as well.
    const std::string own_defaults =
        "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\ntext/plain=gedit.desktop;\n";
    fs::create_directories(mimeapps.parent_path());
    std::ofstream(mimeapps, std::ios::binary) << own_defaults;

    const ProgramRun installing =
        run_program(kavex::test::in_source(KAVEX_INSTALL_SCRIPT), {"--program", built.string()}, env);
    ASSERT_EQ(installing.status, 0) << fmt::format("{}", fmt::join(installing.lines, "\n"));
    const fs::path folder = home / ".local/opt/kavex-desktop";
    const fs::path installed = folder / built.filename();
    const fs::path debug = folder / (built.filename().string() + ".debug");
    // Installed stripped, its debug information beside it where a debugger
    // finds it through the name the program carries; a program without any
    // is installed as it is.
    const std::string sections = run_text("readelf", {"--section-headers", "--wide", built.string()});
    // The spaces around the name match the whole section name, not a longer one that merely
    // contains it.
    if (sections.find(" .debug_info ") != std::string::npos) {
        EXPECT_EQ(run_text("readelf", {"--section-headers", "--wide", installed.string()}).find(" .debug_info "),
                  std::string::npos);
        EXPECT_LT(fs::file_size(installed), fs::file_size(built));
        // The stripped program carries the debug file's name, ended by a zero byte. Including that
        // byte makes sure the name is the whole entry and not the start of a longer one.
        EXPECT_NE(read_file(installed).find(debug.filename().string() + '\0'), std::string::npos);
        EXPECT_NE(run_text("readelf", {"--section-headers", "--wide", debug.string()}).find(" .debug_info "),
                  std::string::npos);
        // The installed program has no debug information of its own, so gdb can name the source
        // file only if it found the file beside it. With -nx no personal start-up file interferes.
        // An empty answer, as when gdb is missing, skips the check.
        const std::string line = run_text("gdb", {"-nx", "-batch", "-ex", "info line main", installed.string()});
        if (!line.empty()) {
            EXPECT_NE(line.find("update_probe.cpp"), std::string::npos) << line;
        }
    } else {
        EXPECT_EQ(read_file(installed), read_file(built));
        EXPECT_FALSE(fs::exists(debug));
    }
    // The default handler is entered with xdg-mime, so the line is expected only where that tool
    // exists.
    if (fs::exists("/usr/bin/xdg-mime")) {
        EXPECT_NE(read_file(mimeapps).find("x-scheme-handler/kavexdesktop=kavex-desktop.desktop\n"), std::string::npos)
            << read_file(mimeapps);
    }
    const fs::path record = home / ".local/share/kavex-desktop/install.json";
    const fs::path entry = home / ".local/share/applications/kavex-desktop.desktop";
    // The record is compared as a whole, final line feed included, because the updater reads this
    // very file to find out whether it runs as the installed build.
    EXPECT_EQ(read_file(record),
              R"({"InstallLocation":")" + folder.string() + R"(","MainBinaryName":")" + built.filename().string() + "\"}\n");
    // Exactly 0600: readable and writable by the owner, with nothing for anyone else.
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string desktop = read_file(entry);
    // The quotes keep a path with spaces in one piece, and %u is where the desktop puts the
    // clicked link.
    EXPECT_NE(desktop.find("Exec=\"" + installed.string() + "\" %u\n"), std::string::npos) << desktop;
    EXPECT_NE(desktop.find("MimeType=x-scheme-handler/kavexdesktop;\n"), std::string::npos) << desktop;

    const ProgramRun portable = run_program(built, {"install"}, env);
    // The same program with the same environment, but run from its build folder, which the record
    // does not name; it therefore stops at the check.
    EXPECT_EQ(portable.lines, std::vector<std::string>{"CHECK unavailable 便携版暂不支持在线更新，请先安装本站正式安装版。"});

    const ProgramRun updated = run_program(installed, {"install"}, env);
    // A phase without an error prints an empty text after its name, hence the spaces at the ends.
    // RESTART comes before INSTALL because the restart hook runs inside the installation, before
    // the call returns its status.
    EXPECT_EQ(updated.lines, (std::vector<std::string>{"CHECK available ", "DOWNLOAD ready ",
                                                       "RESTART " + fs::canonical(installed).string(),
                                                       "INSTALL installing "}));
    // From here on the installed file holds the fake package, which is plain text and cannot run.
    // What follows therefore uses only the uninstall script.
    EXPECT_TRUE(read_file(installed) == release.package);

    // Stands for a file of the user in the data folder. The uninstall takes its own record out of
    // that folder and has to leave this one.
    std::ofstream(record.parent_path() / "settings.json") << "{}";
    const ProgramRun removed = run_program(folder / "uninstall", {}, env);
    EXPECT_EQ(removed.status, 0);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::exists(record.parent_path() / "settings.json"));
    EXPECT_EQ(read_file(mimeapps), own_defaults);
}

// The uninstall gives mimeapps.list back as the install found it, byte for
// byte: absent where there was none, without the section xdg-mime added,
// without the final line feed it added; and where the user changed another
// line since, with that change kept.
TEST(InstallScript, TheUninstallGivesMimeappsListBackAsItWasFound) {
    // Without xdg-mime the install adds no line, and there would be nothing to take back.
    if (!fs::exists("/usr/bin/xdg-mime")) GTEST_SKIP() << "xdg-mime is not installed";
    const std::string line = "x-scheme-handler/kavexdesktop=kavex-desktop.desktop\n";
    struct Case {
        const char* name;
        std::optional<std::string> found;
        // Empty in the cases where the user changes nothing between install and uninstall.
        std::function<void(std::string&)> meanwhile;  // the user's edit after the install
        std::optional<std::string> expected;
    };
    const std::string normal = "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\ntext/plain=gedit.desktop;\n";
    // In the last case the user's edit turns gedit into kate after the install. The result must
    // show kate, so putting back a saved copy of the file would not pass; the uninstall has to
    // remove just its own line.
    const std::vector<Case> cases{
        {"no file", std::nullopt, {}, std::nullopt},
        {"no [Default Applications] section", std::string("[Added Associations]\ntext/plain=gedit.desktop;\n"), {},
         std::string("[Added Associations]\ntext/plain=gedit.desktop;\n")},
        {"no final line feed", std::string("[Default Applications]\ntext/html=firefox.desktop"), {},
         std::string("[Default Applications]\ntext/html=firefox.desktop")},
        {"the usual file", normal, {}, normal},
        {"another line changed since", normal,
         [](std::string& text) { text.replace(text.find("gedit"), 5, "kate"); },
         "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\ntext/plain=kate.desktop;\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/kavex-mimeapps-XXXXXX";
        const fs::path dir = ::mkdtemp(tmpl);
        const fs::path home = dir / "home";
        const fs::path mimeapps = home / ".config/mimeapps.list";
        fs::create_directories(mimeapps.parent_path());
        // Where the case has no file none is created, though its folder exists, so the install has
        // to make the file itself.
        if (c.found) std::ofstream(mimeapps, std::ios::binary) << *c.found;
        const fs::path program = dir / "kavex";
        // A small script serves as the program, since these cases look only at what install and
        // uninstall do around it.
        std::ofstream(program) << "#!/bin/sh\n";
        fs::permissions(program, fs::perms::owner_all);
        const boost::process::environment env = home_environment(home);

        const ProgramRun installed = run_program(kavex::test::in_source(KAVEX_INSTALL_SCRIPT), {"--program", program.string()}, env);
        ASSERT_EQ(installed.status, 0) << fmt::format("{}", fmt::join(installed.lines, "\n"));
        std::string now = read_file(mimeapps);
        // Makes sure that there is a line to remove; without it most cases would pass even if the
        // uninstall did nothing.
        ASSERT_NE(now.find(line), std::string::npos) << now;
        if (c.meanwhile) {
            c.meanwhile(now);
            std::ofstream(mimeapps, std::ios::binary | std::ios::trunc) << now;
        }
        // Read-write for all but others' write: the mode it has stays.
        fs::permissions(mimeapps, fs::perms(0664));
        EXPECT_EQ(run_program(home / ".local/opt/kavex-desktop/uninstall", {}, env).status, 0);
        // In the first case the file itself must be gone again, not just empty.
        EXPECT_EQ(fs::exists(mimeapps), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(read_file(mimeapps), *c.expected);
            // Rewriting the file must not reset its mode to the default for new files.
            EXPECT_EQ(fs::status(mimeapps).permissions(), fs::perms(0664));
        }
        EXPECT_FALSE(fs::exists(home / ".local/opt/kavex-desktop"));
        fs::remove_all(dir);
    }
}

// The uninstall removes the folders the install made once they are empty
// again, and no other: on a bare home nothing is left; a folder that was
// there before, one that holds something now, and a data folder the program
// has used all stay.
TEST(InstallScript, TheUninstallRemovesTheEmptyFoldersTheInstallMadeAndNoOther) {
    char tmpl[] = "/tmp/kavex-folders-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path program = dir / "kavex";
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all);
    const fs::path home = dir / "home";
    const boost::process::environment env = home_environment(home);
    // An ASSERT inside a lambda leaves only the lambda, so after a failed install the test still
    // goes on to its later checks. `meanwhile` runs between install and uninstall and may be
    // empty.
    auto install_and_uninstall = [&](const std::function<void()>& meanwhile) {
        const ProgramRun installed =
            run_program(kavex::test::in_source(KAVEX_INSTALL_SCRIPT), {"--program", program.string()}, env);
        ASSERT_EQ(installed.status, 0) << fmt::format("{}", fmt::join(installed.lines, "\n"));
        ASSERT_TRUE(fs::exists(home / ".local/share/applications/kavex-desktop.desktop"));
        if (meanwhile) meanwhile();
        EXPECT_EQ(run_program(home / ".local/opt/kavex-desktop/uninstall", {}, env).status, 0);
    };
    auto left = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(home))
            names.push_back(fs::relative(e.path(), home).string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    };

    fs::create_directories(home);
    install_and_uninstall({});
    // The home was empty, so every folder now in it would be one that the install made and left
    // behind.
    EXPECT_EQ(left(), std::vector<std::string>{});

    // Folders of the user's own, empty, stay; so does what the user put in one the install made.
    fs::create_directories(home / ".local/share/applications");
    fs::create_directories(home / ".config");
    // Two folders that the install makes, .local/opt and the data folder, get a file each and so
    // must stay. The empty .config and applications folders stay for another reason: they were
    // there before the install.
    install_and_uninstall([&] {
        std::ofstream(home / ".local/opt/notes.txt") << "mine";
        std::ofstream(home / ".local/share/kavex-desktop/settings.json") << "{}";
    });
    EXPECT_EQ(left(), (std::vector<std::string>{".config", ".local", ".local/opt", ".local/opt/notes.txt",
                                                ".local/share", ".local/share/applications",
                                                ".local/share/kavex-desktop",
                                                ".local/share/kavex-desktop/settings.json"}));

    // A reinstall over an install keeps the first install's record of what it made.
    fs::remove_all(home);
    fs::create_directories(home);
    // The second install finds all folders in place. Had it written a new record of what it made,
    // the uninstall would take those folders for the user's own and leave them, and the list below
    // would not be empty.
    install_and_uninstall([&] {
        const ProgramRun again =
            run_program(kavex::test::in_source(KAVEX_INSTALL_SCRIPT), {"--program", program.string()}, env);
        EXPECT_EQ(again.status, 0);
    });
    EXPECT_EQ(left(), std::vector<std::string>{});
    fs::remove_all(dir);
}

TEST(UpdaterPieces, InstallRecordsAndNotes) {
    char tmpl[] = "/tmp/kavex-install-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "opt");
    std::ofstream(dir / "opt" / "kavex") << "x";
    const fs::path program = dir / "opt" / "kavex";
    // Writes one install record and returns its path, so that each record below differs from the
    // good one in a single point.
    auto record = [&](const std::string& name, const std::string& body) {
        std::ofstream(dir / name) << body;
        return dir / name;
    };
    const std::string loc = (dir / "opt").string();
    const auto good = record("good.json", R"({"InstallLocation":")" + loc + R"(","MainBinaryName":"kavex"})");
    // Three records that must not match: a program name with a folder in it, a relative install
    // location, and a name that differs only in letter case.
    const auto folder_part = record("f.json", R"({"InstallLocation":")" + loc + R"(","MainBinaryName":"opt/kavex"})");
    const auto relative = record("r.json", R"({"InstallLocation":"opt","MainBinaryName":"kavex"})");
    const auto other_case = record("c.json", R"({"InstallLocation":")" + loc + R"(","MainBinaryName":"KAVEX"})");
    EXPECT_FALSE(installed_build_program({good}, program));  // no uninstall file beside it yet
    std::ofstream(dir / "opt" / "uninstall") << "";
    EXPECT_TRUE(installed_build_program({good}, program));
    // Unfit and missing records are passed over, and one good record at the end of the list is
    // enough. The same list without it finds nothing.
    EXPECT_TRUE(installed_build_program({folder_part, relative, other_case, dir / "none.json", good}, program));
    EXPECT_FALSE(installed_build_program({folder_part, relative, other_case}, program));
    // The record is good, but the running program is another file of the same folder, so the
    // folder alone does not decide.
    EXPECT_FALSE(installed_build_program({good}, dir / "opt" / "uninstall"));
    fs::remove_all(dir);

    // 6001 characters, of which 6000 are kept. The limit counts characters and not bytes: the last
    // one kept takes three bytes in UTF-8, so the result is 6002 bytes long and no character is
    // cut in half.
    const std::string notes = std::string(5999, 'a') + "更多";
    EXPECT_EQ(take_release_notes(notes), std::string(5999, 'a') + "更");
    EXPECT_EQ(take_release_notes("短"), "短");

    SystemTime at{std::chrono::milliseconds(1700000000123)};
    // The time goes in as milliseconds. An address without a query gets it after a question mark,
    // one that already has a query after an ampersand, so x=1 is kept.
    EXPECT_EQ(with_check_parameter({"https://a.example/u.json", "https://b.example/u.json?x=1"}, at),
              (std::vector<std::string>{"https://a.example/u.json?check=1700000000123",
                                        "https://b.example/u.json?x=1&check=1700000000123"}));
}
