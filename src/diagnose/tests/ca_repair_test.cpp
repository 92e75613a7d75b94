// The CA repair store, the connection check, the CA repair step and its
// restore, against the provider fake: what each verdict writes (or does not),
// the journal's road from "prepared" to "saved", "launched" and "restored",
// the user store put back byte for byte, the refusals, and a repair killed
// at every file step of a real child process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "core/digest.hpp"
#include "core/tests/step_faults.hpp"
#include "diagnose/ca_repair.hpp"
#include "diagnose/ca_store.hpp"
#include "diagnose/pem_bundle.hpp"
#include "diagnose/tests/diagnose_harness.hpp"
#include "diagnose/user_environment.hpp"
#include "support/build_tree.hpp"

namespace kavex::diagnose {
namespace {

using namespace test;

// Every file of the user store with its bytes.
std::map<std::string, std::string> store_files(const fs::path& store) {
    std::map<std::string, std::string> out;
    // A store that does not exist compares equal to an empty one, so a folder left behind without
    // files does not count as a change.
    if (!fs::exists(store)) return out;
    for (const auto& e : fs::directory_iterator(store))
        out[e.path().filename().string()] = kavex::test::read_text(e.path()).value_or("");
    return out;
}

// An isolated home whose Codex configuration points at the provider fake, with the environment
// that the check, the repair and the restore take. The mode selects the certificate chain the fake
// presents, and env stays open to the tests, which may replace parts of it before a call.
struct Repair : IsolatedHome {
    RecoveryEnv env;

    explicit Repair(Mode mode = Mode::leaf_only, std::string_view path = "/v1") {
        // The configuration is written in the constructor because check() reads the home as it
        // finds it; path is appended to the origin and selects the endpoint of the fake.
        kavex::test::write_text(codex_home() / "config.toml",
                                "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"" +
                                    provider().origin(mode) + std::string(path) +
                                    "\"\nexperimental_bearer_token = \"sk-repair-0123456789\"\n");
        env.data_dir = data();
        env.tls = strict_env();
        env.chain = chain_env();
        env.blocking = &runtime().blocking_pool();
    }
    // The canonical path is used in all calls, so the home recorded in a journal compares equal to
    // it even when the temporary folder is reached through a link.
    [[nodiscard]] fs::path home() const { return fs::canonical(codex_home()); }
    [[nodiscard]] fs::path store_root() const { return ca_recovery_dir(data(), home()); }
    Result<RecoveryConnectionResult> check() { return runtime().block_on(check_recovery_connection(home(), env)); }
    // Runs a check of its own and passes the result on, because repair_codex_ca acts on a check
    // and refuses one that no longer fits the configuration. A failed check is returned as the
    // error of the repair.
    Result<CaRepairOutcome> repair() {
        auto scanned = check();
        if (!scanned) return fail(scanned.error());
        return runtime().block_on(repair_codex_ca(home(), *scanned, env));
    }
    [[nodiscard]] std::optional<std::string> user_ca() const {
        return read_user_environment_value("CODEX_CA_CERTIFICATE").value();
    }
    // A journal file that cannot be read becomes empty text, which is not JSON, so it cannot pass
    // for a journal with default fields.
    [[nodiscard]] CaRecoveryJournal journal(const std::string& id) const {
        return json::parse_text<CaRecoveryJournal>(
                   kavex::test::read_text(store_root() / id / kJournalName).value_or(""))
            .value();
    }
};

TEST(CaRepair, OnlyAMissingIntermediateIsRepairedAndOnlyThenIsAnythingWritten) {
    struct Case {
        Mode mode;
        const char* path;
        const char* code;         // of the connection check
        const char* outcome;      // status, or the refusal
        // When true, the repair returns an error and outcome holds its message; when false, the
        // call succeeds and outcome holds the status.
        bool refused;
    } cases[] = {
        {Mode::full, "/v1", "verified", "already_verified", false},
        {Mode::full, "/bad-accept", "valid", "not_repaired", false},
        {Mode::expired, "/v1", "expired", "not_repaired", false},
        {Mode::wrong_host, "/v1", "hostname_mismatch", "not_repaired", false},
        {Mode::rogue, "/v1", "unknown_issuer", "无法验证中间证书至可信根，未保存 CA。", true},
    };
    for (const auto& c : cases) {
        Repair r(c.mode, c.path);
        auto checked = r.check();
        ASSERT_TRUE(checked) << checked.error().display();
        EXPECT_EQ(checked->code, c.code) << ProviderTlsFake::mode_name(c.mode);
        EXPECT_FALSE(checked->repair_available);
        auto outcome = r.repair();
        if (c.refused) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message(), c.outcome);
        } else {
            ASSERT_TRUE(outcome) << outcome.error().display();
            EXPECT_EQ(outcome->status, c.outcome);
            EXPECT_FALSE(outcome->configuration_saved);
        }
        // Looks for the recovery folder itself and not just for a backup in it, so a verdict
        // without a repair may not leave even an empty folder or a lock file.
        EXPECT_FALSE(fs::exists(r.data() / "codex-recovery")) << ProviderTlsFake::mode_name(c.mode);
        EXPECT_EQ(r.user_ca(), std::nullopt);
    }
    // The rogue chain's check says why nothing can be offered.
    Repair rogue(Mode::rogue);
    EXPECT_EQ(rogue.check()->message, "证书链无法验证到可信根。");
}

TEST(CaRepair, InstallsTheVerifiedBundleUnderAJournalAndRestoresTheStoreByteForByte) {
    Repair r;
    // Taken before the first call, as the state that the restore has to reproduce at the end.
    const auto before = store_files(r.user_store());
    auto checked = r.check();
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(checked->code, "repair_available");
    EXPECT_TRUE(checked->repair_available);
    EXPECT_EQ(checked->tls_status, "unknown_issuer");
    EXPECT_EQ(checked->message, "发现缺失的中间证书链；已验证到系统可信根，可保存公共 CA 包。");
    EXPECT_EQ(checked->origin, provider().origin(Mode::leaf_only));
    EXPECT_FALSE(checked->restart_required);

    // Calls the repair directly instead of through r.repair(), which would run a second check;
    // this way the verdict asserted above is the one acted on.
    auto outcome = runtime().block_on(repair_codex_ca(r.home(), *checked, r.env));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->status, "waiting_restart");
    EXPECT_TRUE(outcome->configuration_saved);
    EXPECT_FALSE(outcome->broadcast_confirmed);  // nothing on Linux confirms it
    EXPECT_EQ(outcome->message, "CA 配置已保存，严格 TLS/WSS 握手通过；请保存工作后退出并重开 Codex。"
                                "环境更新广播未确认，请使用本工具的安全重新打开入口。");
    EXPECT_EQ(outcome->probe.tls, "valid");
    const std::string id = outcome->backup_id.value();
    // The id is the prefix "ca-" and 24 further characters, 27 in all.
    EXPECT_TRUE(id.starts_with("ca-") && id.size() == 3 + 24) << id;
    const fs::path bundle = r.store_root() / id / kBundleName;
    EXPECT_EQ(outcome->backup_dir, r.store_root() / id);

    // The bundle: root and intermediate once each, ordered by their text.
    auto blocks = parse_pem_certificate_bundle(provider().root().cert_pem + provider().intermediate().cert_pem).value();
    // The bundle's order does not depend on which certificate was found first, so the expected
    // blocks are sorted the same way before they are joined and hashed.
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(kavex::test::read_text(bundle), blocks[0] + blocks[1]);
    // No CA was in effect before this repair, so there is nothing to copy, and the three previous
    // fields below are unset for the same reason.
    EXPECT_FALSE(fs::exists(r.store_root() / id / kPreviousCaName));
    auto j = r.journal(id);
    EXPECT_EQ(j.status, "saved");
    EXPECT_EQ(j.home, r.home());
    EXPECT_EQ(j.installed, bundle);
    EXPECT_EQ(j.installed_hash, sha256_hex(blocks[0] + blocks[1]));
    // The identity belongs to the file and the hash to its bytes; the restore compares both before
    // it writes.
    EXPECT_EQ(j.installed_identity, read_file_identity(bundle).value());
    EXPECT_EQ(j.previous_user, std::nullopt);
    EXPECT_EQ(j.previous_ca, std::nullopt);
    EXPECT_EQ(j.previous_ca_hash, std::nullopt);
    // The platform's user store names the bundle, and Codex now passes the strict check with it.
    EXPECT_EQ(kavex::test::read_text(r.user_store() / "91-kavex-CODEX_CA_CERTIFICATE.conf"),
              "# Written by Kavex.\nCODEX_CA_CERTIFICATE=" + bundle.string() + "\n");
    EXPECT_EQ(r.user_ca(), bundle.string());
    auto after = r.check();
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_EQ(after->code, "verified");
    // The connection already verifies, yet a restart is still due: the flag follows the journal,
    // true while it is at "saved" and false once it is at "launched".
    EXPECT_TRUE(after->restart_required);
    ASSERT_EQ(after->ca_backups.size(), 1u);
    EXPECT_EQ(after->ca_backups[0].status, "saved");

    // The reopen marks it launched, once; the restore puts the store back as it was.
    ASSERT_TRUE(mark_ca_repair_launched(r.data()));
    EXPECT_EQ(r.journal(id).status, "launched");
    EXPECT_FALSE(r.check()->restart_required);
    // No journal is at "saved" any more, and the call still has to succeed.
    ASSERT_TRUE(mark_ca_repair_launched(r.data()));
    ASSERT_TRUE(restore_ca_environment(r.home(), id, r.env));
    EXPECT_EQ(r.journal(id).status, "restored");
    // Equality with the first snapshot means that the repair's own .conf file is gone, not merely
    // emptied.
    EXPECT_EQ(store_files(r.user_store()), before);
    EXPECT_EQ(r.user_ca(), std::nullopt);
    EXPECT_TRUE(fs::exists(bundle));  // a backup is never deleted
    ASSERT_TRUE(restore_ca_environment(r.home(), id, r.env));  // restoring again changes nothing
    EXPECT_EQ(store_files(r.user_store()), before);
}

TEST(CaRepair, KeepsTheCaInEffectAndTheUsersOwnValue) {
    Repair r;
    // The user's own CODEX_CA_CERTIFICATE names a bundle of the fake's root.
    const fs::path own = r.root() / "own-ca.pem";
    kavex::test::write_text(own, provider().root().cert_pem);
    r.set_user_variable("CODEX_CA_CERTIFICATE", own.string());
    // Taken after the user's variable is set, so the restore has to bring that value back rather
    // than clear it.
    const auto before = store_files(r.user_store());
    auto outcome = r.repair();
    ASSERT_TRUE(outcome) << outcome.error().display();
    const std::string id = *outcome->backup_id;
    // The backup keeps a copy of the earlier CA's bytes next to the new bundle.
    EXPECT_EQ(kavex::test::read_text(r.store_root() / id / kPreviousCaName), provider().root().cert_pem);
    auto j = r.journal(id);
    // previous_user keeps the value exactly as the user wrote it, while previous_ca is the
    // resolved file. The restore writes the former back, as the last line of this test shows.
    EXPECT_EQ(j.previous_user, own.string());
    EXPECT_EQ(j.previous_ca, fs::canonical(own));
    EXPECT_EQ(j.previous_ca_hash, sha256_hex(provider().root().cert_pem));
    EXPECT_EQ(j.previous_ca_identity, read_file_identity(own).value());
    ASSERT_TRUE(restore_ca_environment(r.home(), id, r.env));
    EXPECT_EQ(store_files(r.user_store()), before);
    EXPECT_EQ(r.user_ca(), own.string());
}

TEST(CaRepair, RefusesWhatChangedOrIsHeldElsewhere) {
    {
        Repair r;
        auto checked = r.check().value();
        // A fingerprint that does not fit the configuration on disk acts like an edit made between
        // the check and the repair.
        checked.fingerprint = std::string(64, '0');
        EXPECT_EQ(runtime().block_on(repair_codex_ca(r.home(), checked, r.env)).error().message(),
                  "配置已变化，请重新检测。");
    }
    {
        Repair r;
        // The folder has to exist before a lock file can be created in it, since no repair has run
        // yet.
        fs::create_directories(r.store_root());
        // The result must stay in scope through the calls below, because it holds the lock. The
        // refusal applies even though the holder is this same process.
        auto held = platform::try_lock_exclusive(r.store_root() / kOperationLockName);
        ASSERT_TRUE(held);
        EXPECT_EQ(r.repair().error().message(), "另一个证书修复正在运行。");
        // The single entry is the lock file, so the refused repair made no backup folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(r.store_root()), fs::directory_iterator()), 1);
        EXPECT_EQ(r.user_ca(), std::nullopt);
        // No backup "ca-1" exists, yet the message is about the lock: the lock is tried before the
        // backup is looked up.
        EXPECT_EQ(restore_ca_environment(r.home(), "ca-1", r.env).error().message(), "另一个证书操作正在运行。");
    }
    {
        // With a broadcast that is confirmed, the message says nothing of it.
        Repair r;
        // Replaces the broadcast with one that reports success, which removes the second sentence
        // of the message seen in the install test.
        r.env.broadcast = [] { return true; };
        auto outcome = r.repair().value();
        EXPECT_TRUE(outcome.broadcast_confirmed);
        EXPECT_EQ(outcome.message, "CA 配置已保存，严格 TLS/WSS 握手通过；请保存工作后退出并重开 Codex。");
    }
}

TEST(CaRestore, ProvesNothingChangedBeforeItWrites) {
    // An id becomes a folder name below the store, so only the strict form is accepted: "ca-1/.."
    // would resolve to the store itself. The default RecoveryEnv shows that the id is judged
    // before the environment is needed.
    for (const char* name : {"ca_1", "ca", "x-1", "ca-1/..", "ca-1."})
        EXPECT_EQ(restore_ca_environment("/", name, RecoveryEnv{}).error().message(), "无效的 CA 备份标识。") << name;

    struct Case {
        const char* what;
        // Runs between a successful repair and the restore, and makes the one change that the
        // restore has to notice.
        std::function<void(Repair&, const std::string& id)> change;
        const char* refusal;
    } cases[] = {
        {"the variable changed by hand",
         [](Repair& r, const std::string&) {
             // The file name sorts after the repair's "91-" file, so this value is the one in
             // effect while the repair's own file stays untouched.
             kavex::test::write_text(r.user_store() / "99-user.conf", "CODEX_CA_CERTIFICATE=/elsewhere.pem\n");
         },
         "当前 CA 环境或文件已被其他操作修改，未覆盖。"},
        {"the bundle's bytes",
         [](Repair& r, const std::string& id) {
             // The root alone is a valid PEM file but no longer matches installed_hash.
             kavex::test::write_text(r.store_root() / id / kBundleName, provider().root().cert_pem);
         },
         "当前 CA 环境或文件已被其他操作修改，未覆盖。"},
        {"the bundle's identity under the same bytes",
         [](Repair& r, const std::string& id) {
             const fs::path b = r.store_root() / id / kBundleName;
             const std::string bytes = kavex::test::read_text(b).value();
             // Renaming keeps the old file alive, so its inode number cannot be given to the new
             // one. Deleting it first could let the new file get the same identity, and the case
             // would prove nothing.
             fs::rename(b, b.string() + ".old");
             kavex::test::write_text(b, bytes);
         },
         "当前 CA 环境或文件已被其他操作修改，未覆盖。"},
        {"the journal of another home",
         [](Repair& r, const std::string& id) {
             // Only the home differs and the journal is otherwise well formed, so the refusal
             // comes from the identity comparison and not from a parse error.
             auto j = r.journal(id);
             j.home = "/somewhere/else";
             kavex::test::write_text(r.store_root() / id / kJournalName, serialize_ca_recovery_journal(j).value());
         },
         "备份身份不匹配。"},
    };
    for (const auto& c : cases) {
        Repair r;
        auto outcome = r.repair();
        ASSERT_TRUE(outcome) << outcome.error().display();
        c.change(r, *outcome->backup_id);
        // Taken after the change, because a file added by the user is part of what the refused
        // restore must leave alone.
        const auto before = store_files(r.user_store());
        auto restored = restore_ca_environment(r.home(), *outcome->backup_id, r.env);
        ASSERT_FALSE(restored) << c.what;
        EXPECT_EQ(restored.error().message(), c.refusal) << c.what;
        EXPECT_EQ(store_files(r.user_store()), before) << c.what;
    }
    {
        // The earlier CA file changed since the repair.
        Repair r;
        const fs::path own = r.root() / "own-ca.pem";
        kavex::test::write_text(own, provider().root().cert_pem);
        ::setenv("SSL_CERT_FILE", own.c_str(), 1);
        // Here the CA in effect comes from SSL_CERT_FILE and not from the user store, and the
        // repair still records it as the previous CA.
        auto outcome = r.repair().value();
        // The added certificate changes the bytes, so they no longer match the hash in the
        // journal. The restore must not go back to a file that differs from the one it recorded.
        kavex::test::write_text(own, provider().root().cert_pem + provider().intermediate().cert_pem);
        EXPECT_EQ(restore_ca_environment(r.home(), *outcome.backup_id, r.env).error().message(),
                  "原 CA 文件已变化，未覆盖当前环境。");
        EXPECT_EQ(r.user_ca(), (r.store_root() / *outcome.backup_id / kBundleName).string());
    }
}

TEST(CaRepair, AKilledRepairLeavesAStateTheRestoreAccepts) {
    const char* steps[] = {"backup folder", "bundle", "journal", "environment", "journal saved"};
    // Runs one round per step plus a sixth that is not killed, as the control for the other five.
    for (int kill_at = 1; kill_at <= static_cast<int>(std::size(steps)) + 1; ++kill_at) {
        Repair r;
        const auto before = store_files(r.user_store());
        const bool finished = kavex::test::run_killable_helper(
            {kavex::test::built(KAVEX_DIAGNOSE_HELPER), "repair", std::to_string(kill_at), roots_file().string()},
            "kill at " + std::to_string(kill_at));
        ASSERT_EQ(finished, kill_at > static_cast<int>(std::size(steps))) << kill_at;
        // The variable is unset or names a whole bundle whose journal exists.
        std::vector<std::string> ids;
        if (fs::exists(r.store_root()))
            for (const auto& e : fs::directory_iterator(r.store_root()))
                if (e.path().filename().string().starts_with("ca-")) ids.push_back(e.path().filename().string());
        // A kill at an early step may leave no backup folder at all, so zero is accepted here; the
        // branch for a written environment asks for exactly one.
        ASSERT_LE(ids.size(), 1u);
        // A kill at step n happens before that step takes effect. At 4 the variable is still
        // unset; at 5 it is set while the journal still says "prepared"; in round 6 the journal
        // says "saved".
        const bool environment_written = kill_at > 4;
        if (!environment_written) {
            EXPECT_EQ(r.user_ca(), std::nullopt) << kill_at;
            EXPECT_EQ(store_files(r.user_store()), before) << kill_at;
        } else {
            ASSERT_EQ(ids.size(), 1u);
            EXPECT_EQ(r.user_ca(), (r.store_root() / ids[0] / kBundleName).string());
            EXPECT_EQ(r.journal(ids[0]).status, kill_at == 5 ? "prepared" : "saved");
            auto listed = list_ca_backups(r.data(), r.home()).value();
            ASSERT_EQ(listed.size(), 1u) << kill_at;
            // The restore has to accept "prepared" as well as "saved", otherwise a kill between
            // the last two steps would leave a variable that could not be undone.
            ASSERT_TRUE(restore_ca_environment(r.home(), ids[0], r.env)) << kill_at;
            EXPECT_EQ(store_files(r.user_store()), before) << kill_at;
            EXPECT_EQ(r.journal(ids[0]).status, "restored");
        }
        // Whatever was left, a new repair goes through.
        auto again = r.repair();
        ASSERT_TRUE(again) << kill_at << ": " << again.error().display();
        EXPECT_EQ(again->status, "waiting_restart");
    }
}

TEST(CaStore, FileStepsNeverFollowLinksAndListOnlyThisHomesBackups) {
    IsolatedHome home;
    const fs::path root = home.root();
    // Capped reads: the limit itself passes, one byte more, a folder or a link does not.
    kavex::test::write_text(root / "exact", std::string(kConfigReadLimit, 'a'));
    kavex::test::write_text(root / "over", std::string(kConfigReadLimit + 1, 'a'));
    fs::create_symlink(root / "exact", root / "link");
    EXPECT_EQ(read_file_capped(root / "exact", kConfigReadLimit)->size(), kConfigReadLimit);
    // The empty name stands for root itself, which is the folder case.
    for (const char* name : {"over", "link", ""})
        EXPECT_EQ(read_file_capped(root / name, kConfigReadLimit).error().message(),
                  "配置或 CA 文件不符合读取限制，未修改。")
            << name;
    // Opening a FIFO for reading normally blocks until a writer comes, so a reader that opened it
    // in the plain way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_file_capped(root / "fifo", kConfigReadLimit).error().message(),
              "配置或 CA 文件不符合读取限制，未修改。");
    // Identities tell files apart, not contents.
    kavex::test::write_text(root / "same", "x");
    const auto identity = read_file_identity(root / "same").value();
    EXPECT_EQ(std::count(identity.begin(), identity.end(), ':'), 2);
    // Moved aside rather than deleted, so that its inode number stays in use and the new file must
    // get another.
    fs::rename(root / "same", root / "same.old");
    kavex::test::write_text(root / "same", "x");
    EXPECT_NE(read_file_identity(root / "same").value(), identity);

    // The pinned chain: relative paths and links are refused, nothing is created below a link.
    EXPECT_EQ(ensure_backup_root("relative/dir").error().message(), "修复备份位置必须是绝对目录。");
    fs::create_directories(root / "real");
    fs::create_directory_symlink(root / "real", root / "linked");
    // The link is in the middle of the path and the last two folders do not exist, so checking
    // only the final folder would miss it.
    EXPECT_EQ(ensure_backup_root(root / "linked" / "a" / "b").error().message(),
              "修复备份目录包含链接或不是普通目录，已停止。");
    EXPECT_FALSE(fs::exists(root / "real" / "a"));
    auto pinned = ensure_backup_root(root / "made" / "x");
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(fs::is_directory(root / "made" / "x"));
    // The mask covers the permissions of owner, group and others, so equality means that group and
    // others have no access.
    EXPECT_EQ((fs::status(root / "made" / "x").permissions() & fs::perms::all), fs::perms::owner_all);

    // Listing: this home's readable journals, oldest first.
    const fs::path codex = fs::canonical(home.codex_home());
    // A home without backups gives an empty list, not an error.
    EXPECT_TRUE(list_ca_backups(home.data(), codex)->empty());
    const fs::path store = ca_recovery_dir(home.data(), codex);
    EXPECT_EQ(store.filename().string().size(), 16u);
    // Writes a journal below this home's store. The folder name and the recorded home are separate
    // arguments, so a backup of another home can be placed where it does not belong.
    auto journal_in = [&](const std::string& id, const fs::path& of_home, const std::string& created) {
        CaRecoveryJournal j;
        j.home = of_home;
        j.created_at = created;
        j.status = "saved";
        j.installed = store / id / kBundleName;
        j.installed_hash = std::string(64, 'a');
        kavex::test::write_text(store / id / kJournalName, serialize_ca_recovery_journal(j).value());
    };
    // The newer one is written first, so the expected order cannot come from the order of writing.
    journal_in("ca-2", codex, "2025-01-02T00:00:00+00:00");
    journal_in("ca-1", codex, "2025-01-01T00:00:00+00:00");
    journal_in("ca-other", "/other/home", "2025-01-03T00:00:00+00:00");
    // Together with the entry above and the two below, this makes four that the listing must skip
    // without failing: another home, text that is not JSON, a link to a valid backup, and a name
    // without the "ca-" prefix. Of six entries, two remain.
    kavex::test::write_text(store / "ca-bad" / kJournalName, "{");
    fs::create_directory_symlink(store / "ca-1", store / "ca-link");
    journal_in("not-ca", codex, "2025-01-04T00:00:00+00:00");
    auto listed = list_ca_backups(home.data(), codex).value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "ca-1");
    EXPECT_EQ(listed[1].id, "ca-2");
    EXPECT_EQ(listed[1].path, store / "ca-2");

    // A journal is one writer's: a second open is refused at once; a shorter
    // rewrite is padded so that a kill during it leaves a whole journal.
    auto open = open_ca_journal(store / "ca-1" / kJournalName);
    ASSERT_TRUE(open);
    EXPECT_EQ(open_ca_journal(store / "ca-1" / kJournalName).error().message(), "备份清单正在使用，未覆盖。");
    // "saved" becomes "x", which makes the text four bytes shorter, so an equal size afterwards
    // shows the padding.
    const auto size = fs::file_size(store / "ca-1" / kJournalName);
    CaRecoveryJournal shorter = open->journal;
    shorter.status = "x";
    ASSERT_TRUE(rewrite_ca_journal(*open, shorter));
    EXPECT_EQ(fs::file_size(store / "ca-1" / kJournalName), size);
    // The padded text must still parse, so the padding has to be something that the JSON reader
    // skips.
    EXPECT_EQ(json::parse_text<CaRecoveryJournal>(kavex::test::read_text(store / "ca-1" / kJournalName).value())->status,
              "x");
}

}  // namespace
}  // namespace kavex::diagnose
