// The resource backup's file commands through the dispatcher on the real
// command table, the App loaded from a temp data folder: the dialog's
// answers, and a backup made on another machine previewed and restored here.

#include "commands/backup_commands.hpp"
#include "dispatch_call.hpp"
#include "held_task_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "../../backup/tests/backup_fixture.hpp"
#include "../../core/tests/temp_dir.hpp"
#include "app/app.hpp"
#include "backup/envelope.hpp"
#include "backup/export.hpp"
#include "backup/remote_lock.hpp"
#include "backup/remote_transfer.hpp"
#include "backup/restore.hpp"
#include "core/digest.hpp"
#include "fakes/remote_store.hpp"
#include "commands/dialog_wait.hpp"
#include "commands/shell_commands.hpp"
#include "core/json/writer.hpp"
#include "settings/settings_file.hpp"
#include "shell/app_handle.hpp"
#include "shell/fake_host.hpp"

using namespace kavex;
using namespace kavex::commands;
namespace fs = std::filesystem;
using kavex::commands::test::message_of;

namespace {

// Each test gets a temp home, data folder and vault file through scoped environment variables,
// then an App loaded from them, a dispatcher over the real command table and a host that records
// events. A test steers the file dialog by setting dialog_answer_ or drop_dialog_ before a call,
// and reads what the command asked for from requests_ afterwards.
class BackupCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before App::load, so that the App starts from a settings file that is already in
        // the data folder.
        ASSERT_TRUE(settings::save_settings(settings::default_settings_from_site()));
        app::LoadEnv env;
        env.open_vault = [](const fs::path& data) { return open_vault(nullptr, data); };
        env.recover_resource_restore = backup::recover_resource_restore;
        core_ = app::App::load(env).value();
        handle_.host = &host_;
        // One lambda plays both dialogs. It records the request and answers inside the same call,
        // with no user to wait for. With drop_dialog_ set, the answer function is let go uncalled,
        // which stands for a dialog that ends without reporting anything.
        auto dialog = [this](shell::SaveDialogRequest request, DialogAnswerFn answer) {
            requests_.push_back(request);
            if (!drop_dialog_) answer(dialog_answer_);
        };
        handle_.facilities.save_dialog = dialog;
        handle_.facilities.open_dialog = dialog;
        // Built last, when the App is loaded and the handle has its host and dialogs. The states
        // take handle_ by address, so the handle must outlive the dispatcher.
        dispatcher_.emplace(runtime_, register_managed_states(core_, &handle_), built_command_bodies(),
                            built_record_checks());
    }
    // The runtime stops first, so that no command task is still running when the dispatcher and
    // the App are let go. The temp folder and the environment variables are members, and so they
    // still stand while this runs.
    void TearDown() override {
        runtime_.shutdown();
        dispatcher_.reset();
        core_.reset();
    }

    // Returns only with the command's outcome, so tests built on it run one command at a time. A
    // test that needs a command still under way goes to dispatcher_->handler() itself.
    shell::InvokeOutcome call(std::string name, const json::Value& args) {
        return kavex::commands::test::dispatch_call(*dispatcher_, std::move(name), json::compact_text(args));
    }
    // Hands back a copy, so the read guard is gone on return and a later command can still take
    // the settings to change them.
    settings::Settings live_settings() {
        auto guard = core_->settings.try_read();
        EXPECT_TRUE(guard);  // no command holds them once it has answered
        return **guard;
    }
    // Something on this machine for a backup to carry.
    void write_a_prompt() {
        // The map key joins the record's second and first fields with a colon, "codex" and "style"
        // giving "codex:style", and the last field is the digest of the text "Be brief.". A change
        // to one of these needs the other changed with it.
        resources::PromptStore prompts;
        prompts.prompts["codex:style"] =
            resources::PromptRecord{"style", "codex", "Style", "", "Be brief.", false, sha256_hex("Be brief.")};
        // Goes straight to the file while the App is already loaded. The uploads that follow still
        // carry it, which they can do only if the prompt library is read from disk when a backup
        // is built.
        kavex::test::write_file(dir_ / "data/prompt-library/prompts.json", json::to_pretty(prompts).value());
    }
    // Counts from the start of the test, not since the last look, so a test that restores twice
    // expects 0, then 1, then 2.
    std::size_t provider_events() const {
        std::size_t n = 0;
        for (const auto& e : host_.events()) n += e.event == "local-providers-changed";
        return n;
    }

    // Declared first because the three variables below build their paths from it. Members are
    // destroyed in reverse, so the folder goes only after the environment has been put back.
    kavex::test::TempDir dir_;
    kavex::test::ScopedEnv home_env_{"HOME", (dir_ / "home").string()};
    kavex::test::ScopedEnv data_env_{"KAVEX_DATA_DIR", (dir_ / "data").string()};
    kavex::test::ScopedEnv vault_env_{"KAVEX_VAULT_FILE", (dir_ / "vault.json").string()};
    std::shared_ptr<app::App> core_;
    shell::FakeHost host_{shell::HostCallbacks{}};
    shell::AppHandle handle_;
    // The first number is the count of task threads. ACancelSentBeforeTheUploadStartsStopsIt holds
    // exactly that many, so the two numbers must change together.
    async::Runtime runtime_{2, 2};
    std::optional<Dispatcher> dispatcher_;
    std::vector<shell::SaveDialogRequest> requests_;
    shell::SaveDialogAnswer dialog_answer_;
    // Stays set for the rest of a test once turned on; the next test has a fixture of its own.
    bool drop_dialog_ = false;
};

// Builds a command's argument object. A name given twice keeps its last value, and an empty list
// gives an empty object, which is what the cancel command is sent.
json::Value args(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.insert_or_assign(json::String(k), v);
    return json::Value(std::move(o));
}

}  // namespace

// The calls share one fixture, so requests_ grows by one with each dialog: index 0 is the save
// dialog and index 1 the open dialog. The answers then go through a chosen path, a cancel,
// something that is not a file, and no answer at all.
TEST_F(BackupCommands, TheDialogProposesANameAndAnswersWhatTheUserChose) {
    using Kind = shell::SaveDialogAnswer::Kind;
    dialog_answer_ = {Kind::Chosen, dir_ / "out" / "x.kavex-backup"};
    auto saved = call("choose_resource_backup", args({{"save", true}}));
    ASSERT_TRUE(saved.ok) << message_of(saved);
    EXPECT_EQ(saved.result().as_str(), (dir_ / "out" / "x.kavex-backup").string());
    // Fatal on a wrong count, because the lines below index into the list.
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].title, "保存加密资源备份");
    EXPECT_EQ(requests_[0].filter_name, "Kavex 加密资源备份");
    EXPECT_EQ(requests_[0].extensions, std::vector<std::string>{"kavex-backup"});
    EXPECT_TRUE(std::regex_match(requests_[0].default_name, std::regex(R"(Kavex-resources-\d{8}-\d{6}\.kavex-backup)")))
        << requests_[0].default_name;
    // The length follows from the pattern: 16 characters for "Kavex-resources-", 15 for the date,
    // dash and time, and 13 for ".kavex-backup" make 44.
    EXPECT_EQ(requests_[0].default_name.size(), 44u);

    auto opened = call("choose_resource_backup", args({{"save", false}}));
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(requests_[1].title, "选择加密资源备份");
    // A name is proposed only for saving; the open dialog is asked for an existing file and gets
    // none.
    EXPECT_EQ(requests_[1].default_name, "");

    dialog_answer_ = {Kind::Cancelled, {}};
    auto cancelled = call("choose_resource_backup", args({{"save", false}}));
    ASSERT_TRUE(cancelled.ok);
    // A cancel is a success with a null result, so the window can tell it from a failure without
    // reading an error code.
    EXPECT_TRUE(cancelled.result().is_null());
    dialog_answer_ = {Kind::NotAFile, {}};
    auto remote = call("choose_resource_backup", args({{"save", true}}));
    // An answer that is not a usable file is an error of code IO, with a message the user can
    // read.
    EXPECT_EQ(remote.result()["code"].as_str(), "IO");
    EXPECT_EQ(message_of(remote), "无法使用所选备份路径。");
    // The command must still answer when the dialog lets its answer function go, or the window
    // would wait forever. That case comes back as INTERNAL, apart from both the cancel and the IO
    // error.
    drop_dialog_ = true;
    auto gone = call("choose_resource_backup", args({{"save", true}}));
    EXPECT_EQ(gone.result()["code"].as_str(), "INTERNAL");

    // The offset is in seconds, 8 * 3600 = 28800. 23:08:09 UTC on 5 March plus eight hours is
    // 07:08:09 on 6 March, so both the day and the hour in the name show whether local time was
    // used.
    ManualClock clock(make_utc_time(2026, 3, 5, 23, 8, 9), 8 * 3600);  // local time is the next day
    EXPECT_EQ(proposed_backup_name(clock), "Kavex-resources-20260306-070809.kavex-backup");
}

TEST_F(BackupCommands, ABackupOfAnotherMachineIsPreviewedAndRestoredHere) {
    // The other machine has its own folder beside this fixture's home and data, so nothing it
    // holds is on this machine until the restore.
    backup::fx::Machine other(dir_ / "other");
    other.add_provider("p1");
    // The gateway sends codex to p1, so the backup carries a resource that refers to another one
    // in it.
    other.add_gateway("g1", {{"codex", "p1"}});
    other.add_skill("deploy", {{"SKILL.md", "# deploy\n"}});
    const fs::path file = dir_ / "other.kavex-backup";
    // Made by calling the export function directly, because the export command works on the App of
    // this machine.
    ASSERT_TRUE(backup::export_resource_backup_file(other.data(), other.settings, other.vault(), file,
                                                    backup::fx::kPassword));
    // Shared by both previews, so the second one below asks about exactly the same file and
    // password.
    const json::Value file_args = args({{"path", file.string()}, {"password", backup::fx::kPassword}});

    auto preview = call("preview_resource_backup", file_args);
    ASSERT_TRUE(preview.ok) << message_of(preview);
    // The token stands for what was previewed. The restore takes it back as expectedToken and
    // refuses to run when it does not match.
    const std::string token(preview.result()["token"].as_str());
    // Compared as exact text, which pins the order too: provider, gateway, skill. All three say
    // "add" because this machine holds none of them yet.
    EXPECT_EQ(json::compact_text(preview.result()["entries"]),
              R"([{"kind":"服务商","name":"Provider p1","action":"add"},)"
              R"({"kind":"统一网关","name":"Gateway g1","action":"add"},{"kind":"技能","name":"deploy","action":"add"}])");

    // A wrong token is refused, the settings in memory stay and nobody is told.
    auto stale = call("restore_resource_backup",
                      args({{"path", file.string()}, {"password", backup::fx::kPassword}, {"expectedToken", "0"}}));
    EXPECT_EQ(message_of(stale), "备份或本机资源已变化，请重新预览后确认。");
    // The file and the password were right in that call and only the token was wrong, so an empty
    // provider list shows that the check comes before anything is installed.
    EXPECT_TRUE(live_settings().local_providers.empty());
    EXPECT_EQ(provider_events(), 0u);

    auto restored = call("restore_resource_backup", args({{"path", file.string()},
                                                          {"password", backup::fx::kPassword},
                                                          {"expectedToken", json::Value(token)}}));
    ASSERT_TRUE(restored.ok) << message_of(restored);
    // The three added are one provider, one gateway and one skill, the same three the preview
    // listed.
    EXPECT_EQ(json::compact_text(restored.result()), R"({"added":3,"skipped":0})");
    // What was written is what the App now holds, and the windows were told.
    const settings::Settings live = live_settings();
    // The settings carry only a masked form of the provider's key.
    EXPECT_EQ(live.local_providers.at("p1").masked_key, "••••••••");
    EXPECT_EQ(live.provider_gateways.size(), 1u);
    // Memory and disk are compared as parsed settings, so the layout of the file does not matter.
    // A restore that updated only one of the two would fail here.
    EXPECT_EQ(settings::parse_settings_json(*kavex::test::read_file(dir_ / "data" / "settings.json")).value(), live);
    // One restore sends one event, although it brought both a provider and a gateway.
    EXPECT_EQ(provider_events(), 1u);
    EXPECT_TRUE(fs::exists(dir_ / "data" / "skill-library/installed/deploy/SKILL.md"));

    // The same file again: nothing added, the settings installed again, the event again.
    auto again = call("preview_resource_backup", file_args);
    // Takes its token from the second preview, since the first restore changed what this machine
    // holds and the refusal above asks for a new preview after such a change.
    auto second = call("restore_resource_backup", args({{"path", file.string()},
                                                        {"password", backup::fx::kPassword},
                                                        {"expectedToken", again.result()["token"]}}));
    // Everything in the file is already here, so all three count as skipped and restoring twice
    // leaves no duplicates.
    EXPECT_EQ(json::compact_text(second.result()), R"({"added":0,"skipped":3})");
    EXPECT_EQ(live_settings(), live);
    // The count runs on from the first restore, so 2 means that this one sent exactly one more
    // event, even with nothing added.
    EXPECT_EQ(provider_events(), 2u);

    // An export of this machine now carries what arrived.
    const fs::path out = dir_ / "out" / "here.kavex-backup";
    // Made beforehand, so the test does not depend on the export creating the folder.
    fs::create_directories(out.parent_path());
    auto exported = call("export_resource_backup", args({{"path", out.string()}, {"password", backup::fx::kPassword}}));
    ASSERT_TRUE(exported.ok) << message_of(exported);
    // Nothing was on this machine before the restore, so the export counts just the three that
    // arrived.
    EXPECT_EQ(exported.result()["resources"].as_u64(), 3u);
    EXPECT_EQ(exported.result()["path"].as_str(), out.string());
}

TEST_F(BackupCommands, AMissingArgumentIsRefusedBeforeAnyLock) {
    // The guard lives to the end of the test. A command that went for the operation lock before
    // reading its arguments would meet it here and could not answer with the message about the
    // missing password.
    auto held = core_->operation_lock.try_lock();  // a long operation runs
    ASSERT_TRUE(held);
    auto refused = call("preview_resource_backup", args({{"path", "/x.kavex-backup"}}));
    EXPECT_EQ(message_of(refused),
              "invalid args `password` for command `preview_resource_backup`: command preview_resource_backup missing "
              "required key password");
}

// The remote commands against a loopback WebDAV store: inspect, upload of this
// machine's backup, inspect again, download into a file; a stale version and
// an ill-formed one refused.
TEST_F(BackupCommands, RemoteCommandsMoveThisMachinesBackup) {
    fakes::ScriptedServer server;
    fakes::RemoteStore store;
    // The server answers from a store in memory, so the test can look into its objects directly
    // instead of asking through the commands.
    server.set_handler([&store](const fakes::RecordedRequest& r) { return store.answer(r); });
    // The address is known only once the server is up, so the JSON text is put together around it
    // at run time.
    const json::Value remote = backup::fx::json_of(
        R"({"kind":"webdav","endpoint":")" + server.url("/dav/") +
        R"(","object_key":"Kavex/resources.kavex-backup","username":"u","password":"p"})");

    // No App lock is taken to look: an inspection runs beside a long operation.
    std::optional<json::Value> absent;
    {
        // Held only within this block: the uploads below need the lock, so it has to be free again
        // before they start.
        auto held = core_->operation_lock.try_lock();
        ASSERT_TRUE(held);
        auto inspected = call("inspect_resource_remote", args({{"remote", remote}}));
        ASSERT_TRUE(inspected.ok) << message_of(inspected);
        EXPECT_EQ(json::compact_text(inspected.result()), R"({"exists":false,"etag":null,"sha256":null})");
        // Kept as the version "nothing is there". It is passed as expected three times: to the
        // upload with nothing to back up, to the one that succeeds, and to the last one, for which
        // it is out of date.
        absent = inspected.result();
    }

    // Nothing on this machine yet: no backup of nothing goes up.
    auto empty =
        call("upload_resource_remote", args({{"remote", remote}, {"expected", *absent}, {"password", backup::fx::kPassword}}));
    EXPECT_EQ(message_of(empty), backup::kNothingToBackUp);
    // The refusal must leave the store untouched; the next upload relies on that, since it still
    // expects no object there.
    EXPECT_FALSE(store.objects.contains("/dav/Kavex/resources.kavex-backup"));
    write_a_prompt();

    auto uploaded =
        call("upload_resource_remote", args({{"remote", remote}, {"expected", *absent}, {"password", backup::fx::kPassword}}));
    ASSERT_TRUE(uploaded.ok) << message_of(uploaded);
    // A copy of the bytes on the server, against which the digest, the download and the refused
    // second upload are checked.
    const std::string stored = store.objects.at("/dav/Kavex/resources.kavex-backup");
    // The digest and the size are those of the encrypted file as stored, not of the resources
    // inside it.
    EXPECT_EQ(json::compact_text(uploaded.result()),
              R"({"sha256":")" + sha256_hex(stored) + R"(","bytes":)" + std::to_string(stored.size()) + "}");
    // Opening the stored bytes with the password shows that what arrived is a whole backup.
    EXPECT_TRUE(backup::decrypt_backup(stored, backup::fx::kPassword));
    // The guard is a temporary and is let go at the end of this statement, so the check does not
    // block the commands that follow.
    EXPECT_TRUE(core_->operation_lock.try_lock());  // released once the backup was built

    auto present = call("inspect_resource_remote", args({{"remote", remote}}));
    ASSERT_TRUE(present.ok);
    // The quotes belong to the etag itself, so its value is "g1" with them, and they appear
    // escaped in the JSON text.
    EXPECT_EQ(json::compact_text(present.result()), R"({"exists":true,"etag":"\"g1\"","sha256":")" + sha256_hex(stored) + "\"}");

    const fs::path target = dir_ / "out" / "remote.kavex-backup";
    fs::create_directories(target.parent_path());
    // The inspection's result is passed on unchanged as the expected version, as a window would do
    // after showing it to the user.
    auto downloaded = call("download_resource_remote", args({{"remote", remote},
                                                             {"expected", present.result()},
                                                             {"path", target.string()},
                                                             {"password", backup::fx::kPassword}}));
    ASSERT_TRUE(downloaded.ok) << message_of(downloaded);
    // The download writes the encrypted bytes as they are on the server, so the file equals the
    // object byte for byte and opens with the same password.
    EXPECT_EQ(*kavex::test::read_file(target), stored);
    EXPECT_EQ(json::compact_text(downloaded.result()), json::compact_text(uploaded.result()));

    // The version seen before the upload is stale now; the object stays.
    auto stale =
        call("upload_resource_remote", args({{"remote", remote}, {"expected", *absent}, {"password", backup::fx::kPassword}}));
    // The expected version says that no object exists, but one does by now, so the upload is
    // refused instead of overwriting it.
    EXPECT_EQ(message_of(stale), "远端备份已变化，请重新检查并确认上传。");
    EXPECT_EQ(store.objects.at("/dav/Kavex/resources.kavex-backup"), stored);

    // A version with a member it does not have is refused before any request.
    const std::size_t requests = server.request_count();
    auto odd = call("download_resource_remote",
                    args({{"remote", remote},
                          {"expected", backup::fx::json_of(R"({"exists":true,"etag":null,"sha256":null,"size":1})")},
                          {"path", target.string()},
                          {"password", backup::fx::kPassword}}));
    EXPECT_EQ(message_of(odd),
              "invalid args `expected` for command `download_resource_remote`: unknown field `size`, expected one of "
              "`exists`, `etag`, `sha256`");
    EXPECT_EQ(server.request_count(), requests);
}

// The window's cancel stops the remote operations under way: an upload whose
// server never answers its PUT answers as stopped at once, its lock given
// back and its record gone; with nothing under way the cancel does nothing.
TEST_F(BackupCommands, TheWindowsCancelStopsAnUploadUnderWay) {
    fakes::ScriptedServer server;
    fakes::RemoteStore store;
    // Set on the server's side and polled by the test while the upload runs, hence atomic.
    std::atomic<bool> put_seen{false};
    // Only the PUT is left without an answer. The requests before it get real ones from the store,
    // so the upload gets as far as holding its lock and sending its data.
    server.set_handler([&](const fakes::RecordedRequest& r) {
        if (r.method != "PUT") return store.answer(r);
        put_seen = true;
        return fakes::Reply::hanging();
    });
    const json::Value remote = backup::fx::json_of(
        R"({"kind":"webdav","endpoint":")" + server.url("/dav/") +
        R"(","object_key":"resources.kavex-backup","username":"u","password":"p"})");
    write_a_prompt();

    // Run before any upload exists: with nothing to stop, the cancel is still a success with a
    // null result.
    auto idle = call("cancel_resource_remote", args({}));
    ASSERT_TRUE(idle.ok) << message_of(idle);
    EXPECT_EQ(json::compact_text(idle.result()), "null");
    auto absent = call("inspect_resource_remote", args({{"remote", remote}}));
    ASSERT_TRUE(absent.ok) << message_of(absent);

    // The upload is sent through the handler and its answer kept in a promise, because call()
    // would wait for an answer that comes only after the cancel.
    std::promise<shell::InvokeOutcome> answer;
    dispatcher_->handler()(
        shell::InvokeRequest{"upload_resource_remote", args({{"remote", remote},
                                                              {"expected", absent.result()},
                                                              {"password", backup::fx::kPassword}})},
        shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
    while (!put_seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The PUT has been seen, so the lock must be in place. Without this check, the empty list of
    // locks at the end could just mean that none was ever taken.
    EXPECT_EQ(store.locks.size(), 1u);
    auto cancelled = call("cancel_resource_remote", args({}));
    ASSERT_TRUE(cancelled.ok) << message_of(cancelled);
    auto uploaded = answer.get_future();
    // The limit turns an upload that ignores the cancel into a failure; being fatal, it also keeps
    // get() below from waiting forever.
    ASSERT_EQ(uploaded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(message_of(uploaded.get()), backup::kUploadStopped);
    // The lock on the server must go although the upload was cut off, or it would stand in the way
    // of the next upload.
    EXPECT_TRUE(store.locks.empty());
    EXPECT_FALSE(store.objects.contains("/dav/resources.kavex-backup"));
    // The lock is also recorded in a file in the data folder; a stopped upload must clear that
    // record as well as the lock itself.
    EXPECT_TRUE(backup::read_lock_records(dir_ / "data" / backup::kRemoteLocksFile).value().empty());
}

// A cancel the window sends as soon as it has sent the upload, before the
// runtime has started the upload's task (its threads held here until the
// cancel was answered), stops that upload: it ends as stopped without a
// request, the earlier backup standing, no lock or record left. The stop
// was that upload's alone: the next one goes through.
TEST_F(BackupCommands, ACancelSentBeforeTheUploadStartsStopsIt) {
    fakes::ScriptedServer server;
    fakes::RemoteStore store;
    server.set_handler([&](const fakes::RecordedRequest& r) { return store.answer(r); });
    const json::Value remote = backup::fx::json_of(
        R"({"kind":"webdav","endpoint":")" + server.url("/dav/") +
        R"(","object_key":"resources.kavex-backup","username":"u","password":"p"})");
    write_a_prompt();
    const std::string path = "/dav/resources.kavex-backup";
    // Inspects first, so the arguments carry the version on the server at that moment. Each use
    // therefore costs requests of its own.
    auto upload_over = [&] {
        auto seen = call("inspect_resource_remote", args({{"remote", remote}}));
        EXPECT_TRUE(seen.ok) << message_of(seen);
        return args({{"remote", remote}, {"expected", seen.result()}, {"password", backup::fx::kPassword}});
    };
    // Puts a backup in place first, so the test can tell an object left alone from one replaced by
    // the cancelled upload.
    auto first = call("upload_resource_remote", upload_over());
    ASSERT_TRUE(first.ok) << message_of(first);
    const std::string earlier = store.objects.at(path);

    // Must come before the request count is read, as the inspection inside it sends requests too.
    const json::Value over = upload_over();
    const std::size_t requests = server.request_count();
    // Both task threads must be held; with one free, the upload could start before the cancel is
    // sent. The cancel is answered while they are held, so it cannot depend on a free task thread.
    kavex::commands::test::HeldTaskThreads held(runtime_, 2);  // the fixture's task threads
    std::promise<shell::InvokeOutcome> answer;
    // Sent from the same thread as the cancel and before it, which fixes the order the test is
    // about: the upload is accepted but not yet begun.
    dispatcher_->handler()(shell::InvokeRequest{"upload_resource_remote", over},
                           shell::Reply([&answer](shell::InvokeOutcome o) { answer.set_value(std::move(o)); }));
    auto cancelled = call("cancel_resource_remote", args({}));
    held.release();
    ASSERT_TRUE(cancelled.ok) << message_of(cancelled);
    EXPECT_EQ(message_of(answer.get_future().get()), backup::kUploadStopped);
    // No request at all means that the stop was seen before the upload looked at the server or
    // took a lock.
    EXPECT_EQ(server.request_count(), requests);
    EXPECT_EQ(store.objects.at(path), earlier);
    EXPECT_TRUE(store.locks.empty());
    EXPECT_TRUE(backup::read_lock_records(dir_ / "data" / backup::kRemoteLocksFile).value().empty());

    // The same arguments still hold, because the cancelled upload left the object, and so its
    // version, as it was.
    auto next = call("upload_resource_remote", over);
    ASSERT_TRUE(next.ok) << message_of(next);
    // The prompt has not changed, but a new backup is not byte for byte the earlier one, so
    // differing bytes show that this upload replaced the object.
    EXPECT_NE(store.objects.at(path), earlier);
    EXPECT_EQ(next.result()["sha256"].as_str(), sha256_hex(store.objects.at(path)));
}
