// The remote backup on every WebDAV server Debian packages, each started by
// the test as a private instance on 127.0.0.1 (apache2, nginx with dav-ext,
// rclone, lighttpd with mod_webdav), and on a loopback fake whose locks answer
// as WsgiDAV's do, end to end through the commands the window calls. For
// each: a first upload, an update at once (apache's ETag is weak then),
// another computer's upload while ours holds the lock, an upload killed
// midway (SIGKILL) over an earlier backup and the next one, an orderly quit
// midway and the next one, and a slow link carrying a few MB over many times the stall limit and
// the lock's span.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "../../backup/tests/backup_fixture.hpp"
#include "../../core/tests/temp_dir.hpp"
#include "app/app.hpp"
#include "backup/remote_lock.hpp"
#include "backup/remote_transfer.hpp"
#include "backup/restore.hpp"
#include "commands/backup_commands.hpp"
#include "commands/shell_commands.hpp"
#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "dispatch_call.hpp"
#include "fakes/cut_relay.hpp"
#include "fakes/remote_store.hpp"
#include "resources/library_records.hpp"
#include "settings/settings_file.hpp"
#include "shell/app_handle.hpp"
#include "shell/fake_host.hpp"
#include "support/remote_peers.hpp"

using namespace kavex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace peers = kavex::test::remote_peers;
using kavex::commands::test::message_of;

namespace {

constexpr std::string_view kUser = "kavex";
constexpr std::string_view kSharePassword = "dav-secret";
constexpr std::size_t kPromptPart = 900 * 1024;
constexpr std::string_view kLockedPrefix = "WebDAV 服务器上的远端备份正被锁定（HTTP 423）";

// The WsgiDAV stand-in: its store behind a loopback server.
struct WsgidavFake {
    WsgidavFake() {
        store.wsgidav();
        server.set_handler([this](const fakes::RecordedRequest& r) { return store.answer(r); });
        server.set_cut_handler([this](const fakes::RecordedRequest& r) { store.cut(r); });
    }
    fakes::RemoteStore store;
    fakes::ScriptedServer server;  // last: its thread reads the store
};

// A server of the table: its port, or why it cannot run here, and whether
// it reports the time a lock has left (rclone does not).
struct Share {
    const char* name;
    std::string missing;
    std::uint16_t port = 0;
    bool reports_lock_time = true;
};

// Each started once for the program; apache with several processes, so
// that another writer is answered while an upload is under way.
std::vector<Share> shares() {
    static peers::Apache apache(kUser, kSharePassword, /*concurrent=*/true);
    static peers::Nginx nginx(kUser, kSharePassword, 60);
    static peers::Rclone rclone(kUser, kSharePassword);
    static peers::Lighttpd lighttpd(kUser, kSharePassword);
    static WsgidavFake wsgidav;
    return {Share{"apache2", apache.missing, apache.port},
            Share{"nginx dav-ext", nginx.missing, nginx.port},
            Share{"rclone", rclone.missing, rclone.port, false},
            Share{"lighttpd", lighttpd.missing, lighttpd.port},
            Share{"WsgiDAV", {}, wsgidav.server.port()}};
}

std::string origin_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

backup::Remote remote_at(const std::string& origin, const std::string& key) {
    backup::Remote r;
    r.kind = "webdav";
    r.endpoint = origin + "/";
    r.object_key = key;
    r.username = std::string(kUser);
    r.password = SecretString(kSharePassword);
    return r;
}

json::Value remote_json(const std::string& origin, const std::string& key) {
    return backup::fx::json_of(R"({"kind":"webdav","endpoint":")" + origin + R"(/","object_key":")" + key +
                               R"(","username":"kavex","password":"dav-secret"})");
}

json::Value args(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.insert_or_assign(json::String(k), v);
    return json::Value(std::move(o));
}

// Letters that do not compress much: a backup of about their size.
std::string noise(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(bytes, ' ');
    for (char& c : out) c = kAlphabet[random() % kAlphabet.size()];
    return out;
}

class RemoteBackupOnEveryServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(settings::save_settings(settings::default_settings_from_site()));
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        env.recover_resource_restore = backup::recover_resource_restore;
        core_ = app::App::load(env).value();
        handle_.host = &host_;
        limits_.stall = 3s;
        limits_.lock = 60s;
        use_limits();
    }
    void TearDown() override {
        runtime_.shutdown();
        dispatcher_.reset();
        core_.reset();
    }

    // The commands from now on go by limits_.
    void use_limits() {
        dispatcher_.reset();
        commands::CommandBodies bodies = commands::built_command_bodies();
        commands::add_backup_commands(bodies, commands::RemoteBackupEnv{limits_});
        dispatcher_.emplace(runtime_, commands::register_managed_states(core_, &handle_), std::move(bodies),
                            commands::built_record_checks());
    }
    shell::InvokeOutcome call(std::string name, const json::Value& a) {
        return commands::test::dispatch_call(*dispatcher_, std::move(name), json::compact_text(a));
    }
    json::Value inspect(const json::Value& remote) {
        auto seen = call("inspect_resource_remote", args({{"remote", remote}}));
        EXPECT_TRUE(seen.ok) << message_of(seen);
        return seen.result();
    }
    shell::InvokeOutcome upload(const json::Value& remote, const json::Value& expected) {
        return call("upload_resource_remote",
                    args({{"remote", remote}, {"expected", expected}, {"password", backup::fx::kPassword}}));
    }
    // This machine's library: prompts (each under their 1 MiB) whose text
    // makes the backup about that size.
    void library_of(std::size_t bytes, unsigned seed) {
        resources::PromptStore prompts;
        for (std::size_t part = 0; part * kPromptPart < bytes; ++part) {
            const std::string text = noise(std::min(kPromptPart, bytes - part * kPromptPart), seed + 1000 * part);
            const std::string id = "notes-" + std::to_string(part);
            prompts.prompts["codex:" + id] = resources::PromptRecord{id, "codex", "Notes " + std::to_string(part), "",
                                                                     text, false, sha256_hex(text)};
        }
        kavex::test::write_file(dir_ / "data/prompt-library/prompts.json", json::to_pretty(prompts).value());
    }
    // The object as the share holds it now, read as another computer would.
    backup::RemoteObject read(const backup::Remote& remote) {
        backup::RemoteEnv env{http::Network{other_rt_.executor()}, limits_, &real_clock()};
        auto client = backup::build_remote_client(env).value();
        return other_rt_.block_on(backup::fetch_remote_backup(client, remote, env, backup::FetchedBody::bytes)).value();
    }
    // Another computer's upload over what it finds there: its own data folder, no quit of ours.
    Result<backup::RemoteTransfer> other_upload(const backup::Remote& remote, std::string bytes) {
        backup::RemoteEnv env{http::Network{other_rt_.executor()}, limits_, &real_clock(),
                              dir_ / "other" / backup::kRemoteLocksFile};
        fs::create_directories(dir_ / "other");
        const backup::RemoteVersion seen = read(remote).version();
        return other_rt_.block_on(
            backup::upload_backup_bytes(env, remote, seen, std::make_shared<const std::string>(std::move(bytes))));
    }
    std::vector<backup::LockRecord> own_lock_records() {
        return backup::read_lock_records(dir_ / "data" / backup::kRemoteLocksFile).value();
    }
    // The upload in a process of its own, through a relay throttled to a crawl,
    // once its PUT has begun.
    void start_child_upload(peers::Child& child, fakes::CutRelay& relay, const json::Value& remote,
                            const json::Value& expected) {
        relay.throttle(16 * 1024);
        const std::size_t before = relay.put_body_bytes();
        const std::string a = json::compact_text(
            args({{"remote", remote}, {"expected", expected}, {"password", backup::fx::kPassword}}));
        ASSERT_TRUE(child.start({kavex::test::built(KAVEX_REMOTE_UPLOAD_HELPER), a,
                                 std::to_string(limits_.stall.count()), std::to_string(limits_.lock.count())},
                                true));
        ASSERT_TRUE(child.wait_for_line("started", 30s)) << child.output();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (relay.put_body_bytes() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GT(relay.put_body_bytes(), before) << child.output();
    }

    // Our upload to `port` up a link of `rate` bytes a second, and another
    // computer's, straight to the server, once `after` bytes of our body went.
    struct TwoUploads {
        shell::InvokeOutcome ours;
        std::optional<Result<backup::RemoteTransfer>> theirs;  // none: ours ended first
        std::chrono::steady_clock::duration took{};             // ours
    };
    TwoUploads upload_while_another_tries(std::uint16_t port, const std::string& key, std::size_t rate,
                                          std::size_t after) {
        fakes::CutRelay relay(port);
        relay.throttle(rate);
        const json::Value remote = remote_json(relay.origin(), key);
        std::atomic<bool> done{false};
        TwoUploads out;
        std::thread other([&] {
            while (!done && relay.put_body_bytes() < after) std::this_thread::sleep_for(10ms);
            if (!done) out.theirs = other_upload(remote_at(origin_of(port), key), "their backup");
        });
        const json::Value seen = inspect(remote);
        const auto started = std::chrono::steady_clock::now();
        out.ours = upload(remote, seen);
        out.took = std::chrono::steady_clock::now() - started;
        done = true;
        other.join();
        return out;
    }

    kavex::test::TempDir dir_;
    kavex::test::ScopedEnv home_env_{"HOME", (dir_ / "home").string()};
    kavex::test::ScopedEnv data_env_{"KAVEX_DATA_DIR", (dir_ / "data").string()};
    kavex::test::ScopedEnv vault_env_{"KAVEX_VAULT_FILE", (dir_ / "vault.json").string()};
    std::shared_ptr<app::App> core_;
    shell::FakeHost host_{shell::HostCallbacks{}};
    shell::AppHandle handle_;
    async::Runtime runtime_{2, 2};
    async::Runtime other_rt_{2, 2};  // the other computer's
    std::optional<commands::Dispatcher> dispatcher_;
    backup::RemoteLimits limits_;
};

// Runs `check` for each server that can run here, under its name.
void for_each_share(const std::function<void(const Share&)>& check) {
    std::size_t ran = 0;
    for (const Share& share : shares()) {
        SCOPED_TRACE(share.name);
        if (!share.missing.empty()) {
            std::cout << "[ SKIPPED  ] " << share.name << ": " << share.missing << "\n";
            continue;
        }
        ++ran;
        check(share);
    }
    if (ran == 0) GTEST_SKIP() << "no WebDAV server can run here";
}

// A key of its own for each case and run: the servers live for the program.
std::string key_of(std::string_view what) {
    static int run = 0;
    return "Kavex/" + std::string(what) + "-" + std::to_string(++run) + "/resources.kavex-backup";
}

}  // namespace

// A first upload, read back and downloaded; an update at once, over a copy
// apache still calls weak and lighttpd gives no ETag for; and another
// computer's upload while ours is on its way, turned away by the lock and
// told until when the server keeps it.
TEST_F(RemoteBackupOnEveryServer, UploadsUpdatesAndAnotherWriter) {
    for_each_share([&](const Share& share) {
        const std::string key = key_of("update");
        const json::Value remote = remote_json(origin_of(share.port), key);
        const backup::Remote direct = remote_at(origin_of(share.port), key);
        library_of(2000, 1);
        const json::Value absent = inspect(remote);
        EXPECT_EQ(json::compact_text(absent), R"({"exists":false,"etag":null,"sha256":null})");
        auto first = upload(remote, absent);
        ASSERT_TRUE(first.ok) << message_of(first);
        EXPECT_EQ(first.result()["sha256"].as_str(), sha256_hex(read(direct).bytes));
        const fs::path file = dir_ / ("downloaded-" + std::to_string(share.port) + ".kavex-backup");
        auto downloaded = call("download_resource_remote", args({{"remote", remote},
                                                                 {"expected", inspect(remote)},
                                                                 {"path", file.string()},
                                                                 {"password", backup::fx::kPassword}}));
        ASSERT_TRUE(downloaded.ok) << message_of(downloaded);
        EXPECT_EQ(*kavex::test::read_file(file), read(direct).bytes);

        library_of(2000, 2);
        auto updated = upload(remote, inspect(remote));
        ASSERT_TRUE(updated.ok) << message_of(updated);
        EXPECT_EQ(updated.result()["sha256"].as_str(), sha256_hex(read(direct).bytes));
        EXPECT_TRUE(own_lock_records().empty());

        fakes::CutRelay relay(share.port);
        Result<backup::RemoteTransfer> theirs = fail(KavexError(ErrorCode::INTERNAL, "not run"));
        std::chrono::steady_clock::duration took{};
        relay.hold_next_put(512, [&] {
            const auto from = std::chrono::steady_clock::now();
            theirs = other_upload(direct, "their backup");
            took = std::chrono::steady_clock::now() - from;
        });
        library_of(4000, 3);
        auto ours = upload(remote_json(relay.origin(), key), inspect(remote));
        ASSERT_TRUE(ours.ok) << message_of(ours) << " (the other upload took "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms)";
        ASSERT_FALSE(theirs);
        EXPECT_TRUE(theirs.error().message().starts_with(kLockedPrefix)) << theirs.error().message();
        EXPECT_EQ(theirs.error().reason(), "busy");
        if (share.reports_lock_time) {
            EXPECT_NE(theirs.error().message().find("服务器报告它最迟"), std::string::npos) << theirs.error().message();
        } else {
            EXPECT_EQ(theirs.error().message(), backup::kWebdavLockedUntold);
        }
        EXPECT_EQ(ours.result()["sha256"].as_str(), sha256_hex(read(direct).bytes));
        // Given back: the other computer's next upload takes its own lock.
        auto after = other_upload(direct, "their next backup");
        EXPECT_TRUE(after) << after.error().message();
    });
}

// An upload killed midway over an earlier backup leaves that backup whole,
// even where the server writes a PUT's body in place as it arrives (rclone,
// WsgiDAV): the new one went beside it. It leaves its lock on the server
// (for a minute here) and its record in the data folder with that of the
// new backup beside the object: another computer is told the object is
// locked, and this computer's next upload gives the stale lock back,
// removes what came beside the object and goes through. One that quits
// midway leaves the earlier backup whole too and gives its lock back as it
// quits: another computer's upload goes through at once.
TEST_F(RemoteBackupOnEveryServer, AnUploadKilledOrQuitMidwayLeavesTheEarlierBackupAndNoLock) {
    for_each_share([&](const Share& share) {
        for (const bool killed : {true, false}) {
            SCOPED_TRACE(killed ? "killed" : "quit");
            const std::string key = key_of(killed ? "killed" : "quit");
            fakes::CutRelay relay(share.port);
            const json::Value remote = remote_json(relay.origin(), key);
            const json::Value direct_json = remote_json(origin_of(share.port), key);
            const backup::Remote direct = remote_at(origin_of(share.port), key);
            library_of(2000, killed ? 8 : 9);
            auto first = upload(direct_json, inspect(direct_json));
            ASSERT_TRUE(first.ok) << message_of(first);
            const std::string earlier = read(direct).bytes;
            // Far more than the connection's buffers hold: the upload is cut off for sure.
            library_of(1 << 20, killed ? 4 : 5);
            peers::Child child;
            start_child_upload(child, relay, remote, inspect(direct_json));
            if (HasFatalFailure()) return;
            if (killed) {
                child.stop();
                // What the system had taken of the body still goes on, and then its end.
                relay.throttle(0);
                ASSERT_TRUE(relay.wait_until_idle(30s));
                EXPECT_EQ(read(direct).bytes, earlier);
                // The object's lock, and the new backup beside it.
                ASSERT_EQ(own_lock_records().size(), 2u);
                auto refused = other_upload(direct, "their backup");
                ASSERT_FALSE(refused);
                EXPECT_TRUE(refused.error().message().starts_with(kLockedPrefix)) << refused.error().message();
                const json::Value seen = inspect(remote);
                auto next = upload(remote, seen);
                ASSERT_TRUE(next.ok) << message_of(next) << " seen " << json::compact_text(seen) << " now "
                                     << json::compact_text(inspect(remote));
                EXPECT_EQ(next.result()["sha256"].as_str(), sha256_hex(read(direct).bytes));
            } else {
                const auto quitting = std::chrono::steady_clock::now();
                child.close_input();
                ASSERT_TRUE(child.wait_for_line("quit", 15s)) << child.output();
                EXPECT_TRUE(child.wait_for_exit(5s));
                EXPECT_LT(std::chrono::steady_clock::now() - quitting, 8s);
                relay.throttle(0);
                ASSERT_TRUE(relay.wait_until_idle(30s));
                EXPECT_EQ(read(direct).bytes, earlier);
                auto theirs = other_upload(direct, "their backup");
                EXPECT_TRUE(theirs) << theirs.error().message() << "\n" << child.output() << "records "
                                    << own_lock_records().size();
                library_of(4096, 6);
                const json::Value seen = inspect(remote);
                auto next = upload(remote, seen);
                ASSERT_TRUE(next.ok) << message_of(next) << " seen " << json::compact_text(seen) << " now "
                                     << json::compact_text(inspect(remote));
            }
            EXPECT_TRUE(own_lock_records().empty());
        }
    });
}

// A few MB up a link of 256 KB/s with a stall limit of 2 s and a lock of
// 4 s (apache counts a lock's time in whole seconds): the upload takes four
// times the one and twice the other, goes through, and the lock, refreshed
// meanwhile, still turns another computer away past its span. The limits
// leave a loaded machine a second or more of slack at each step.
TEST_F(RemoteBackupOnEveryServer, ASlowLinkCarriesABackupPastEveryLimit) {
    limits_.stall = 2s;
    limits_.lock = 4s;
    use_limits();
    library_of(2 << 20, 7);
    constexpr std::size_t kRate = 256 * 1024;
    for_each_share([&](const Share& share) {
        const std::string key = key_of("slow");
        // The other tries after 4.5 s of the upload's body.
        auto [ours, theirs, took] = upload_while_another_tries(share.port, key, kRate, kRate * 9 / 2);
        ASSERT_TRUE(ours.ok) << message_of(ours);
        EXPECT_GT(took, limits_.lock);
        EXPECT_GT(ours.result()["bytes"].as_u64().value_or(0), kRate * 5);
        EXPECT_EQ(ours.result()["sha256"].as_str(), sha256_hex(read(remote_at(origin_of(share.port), key)).bytes));
        ASSERT_TRUE(theirs);
        ASSERT_FALSE(*theirs);
        EXPECT_TRUE(theirs->error().message().starts_with(kLockedPrefix)) << theirs->error().message();
    });
}

// nginx keeps each lock for the time its configuration names (2 s here),
// whatever is asked (a minute): the upload refreshes it at a third of what
// it granted, so another computer trying past those 2 s, while the body
// still goes up a slow link, is turned away, and ours is told done.
TEST_F(RemoteBackupOnEveryServer, ALockTheServerShortensIsRefreshedInTime) {
    static peers::Nginx nginx(kUser, kSharePassword, 2);
    if (!nginx.missing.empty()) GTEST_SKIP() << nginx.missing;
    library_of(2 << 20, 11);
    constexpr std::size_t kRate = 512 * 1024;
    const std::string key = key_of("shortened");
    // The other tries after 3 s of the upload's body.
    auto [ours, theirs, took] = upload_while_another_tries(nginx.port, key, kRate, kRate * 3);
    ASSERT_TRUE(ours.ok) << message_of(ours);
    EXPECT_EQ(ours.result()["sha256"].as_str(), sha256_hex(read(remote_at(origin_of(nginx.port), key)).bytes));
    ASSERT_TRUE(theirs);
    ASSERT_FALSE(*theirs);
    EXPECT_TRUE(theirs->error().message().starts_with(kLockedPrefix)) << theirs->error().message();
}
