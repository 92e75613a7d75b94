// Fetch, upload and download of the remote backup: the exact error paths
// against an in-process fake that speaks WebDAV and S3 as far as the backup
// uses them, and whole round trips between two machines through a private
// apache2 WebDAV and through s3rver.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "backup/envelope.hpp"
#include "backup/export.hpp"
#include "backup/remote_target.hpp"
#include "backup/remote_transfer.hpp"
#include "backup/restore.hpp"
#include "backup/restore_plan.hpp"
#include "backup_fixture.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "fakes/pki.hpp"
#include "fakes/remote_store.hpp"
#include "fakes/scripted_server.hpp"
#include "support/remote_peers.hpp"

namespace kavex::backup {
namespace {

namespace fs = std::filesystem;
using fakes::RemoteStore;
using fakes::Reply;
using fakes::RecordedRequest;
using namespace std::chrono_literals;

// One backup every test shares: the key derivation is slow on purpose.
const std::string& sample_backup() {
    static const std::string bytes = encrypt_backup(fx::valid_archive(), fx::kPassword).value();
    return bytes;
}

class RemoteTransferTest : public ::testing::Test {
protected:
    RemoteTransferTest() {
        server.set_handler([this](const RecordedRequest& r) { return store.answer(r); });
        env.network = http::Network{rt.executor()};
        env.limits.connect = 2s;
        env.limits.total = 10s;
        env.limits.stall = 200ms;
    }

    Remote dav(std::string key = "k.kavex-backup") const {
        Remote r;
        r.kind = "webdav";
        r.endpoint = server.url("/dav/");
        r.object_key = std::move(key);
        r.username = "u";
        r.password = SecretString("p");
        return r;
    }
    Remote s3(std::string key = "k.kavex-backup") const {
        Remote r;
        r.kind = "s3";
        r.endpoint = server.origin();
        r.object_key = std::move(key);
        r.bucket = "bk";
        r.region = "us-east-1";
        r.access_key_id = "AK";
        r.secret_access_key = SecretString("SK");
        return r;
    }
    // Changes the store as its server thread sees it, between answers.
    template <class F>
    void change_store(F change) {
        std::lock_guard lock(store.m);
        change(store);
    }
    void put_object(const std::string& path, std::string bytes) {
        std::lock_guard lock(store.m);
        store.objects[path] = std::move(bytes);
        store.generation[path] += 1;
    }

    Result<RemoteObject> fetch(const Remote& r) {
        auto client = build_remote_client(env).value();
        return rt.block_on(fetch_remote_backup(client, r, env));
    }
    Result<RemoteVersion> inspect(const Remote& r) {
        auto got = fetch(r);
        if (!got) return std::unexpected(got.error());
        return got->version();
    }
    Result<RemoteTransfer> upload(const Remote& r, const RemoteVersion& expected, std::string bytes) {
        return rt.block_on(upload_backup_bytes(env, r, expected, std::make_shared<const std::string>(std::move(bytes))));
    }
    Result<RemoteTransfer> download(const Remote& r, const RemoteVersion& expected, const fs::path& target,
                                    std::string_view password = fx::kPassword) {
        return rt.block_on(download_remote_backup(env, r, expected, machine_root / "data", target,
                                                  SecretString(password), rt.blocking_pool()));
    }
    std::vector<std::string> methods_and_paths() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    async::Runtime rt{2, 2};
    // Before the server, whose thread reads it until the server is gone.
    RemoteStore store;
    fakes::ScriptedServer server;
    RemoteEnv env;
    fx::TempFolder machine_root;
};

TEST_F(RemoteTransferTest, FetchReadsVersionsAndRefusesWhatItCannotTrust) {
    auto missing = fetch(dav());
    ASSERT_TRUE(missing) << missing.error().message();
    EXPECT_EQ(missing->version(), (RemoteVersion{false, std::nullopt, std::nullopt}));

    put_object("/dav/k.kavex-backup", "bytes");
    EXPECT_EQ(inspect(dav()), (RemoteVersion{true, "\"g1\"", sha256_hex("bytes")}));
    change_store([&](RemoteStore& s) { s.etag = RemoteStore::Etag::weak; });
    EXPECT_EQ(inspect(dav())->etag, "W/\"g1\"");
    change_store([&](RemoteStore& s) { s.etag = RemoteStore::Etag::none; });
    EXPECT_EQ(inspect(dav()), (RemoteVersion{true, std::nullopt, sha256_hex("bytes")}));

    struct Case {
        Reply reply;
        std::string want;
        // The status the window is given, and the reason beside it.
        int status = 0;
        const char* reason = "";
    };
    Reply declared = Reply::text(200, "short");
    declared.content_length = std::to_string(kBackupFileCap + 1);
    Reply stalled = Reply::text(200, "");
    stalled.body = {{"head", 0ms}, {"tail", 600ms}};
    stalled.framing = Reply::Framing::Chunked;
    Reply dropped = Reply::text(200, std::string(4096, 'x'));
    dropped.drop_after = 100;
    std::vector<Case> cases = {
        {Reply::redirect(301, "/elsewhere"), "读取远端备份失败（HTTP 301）。", 301, "remote_failed"},
        {Reply::redirect(302, "/elsewhere"), "读取远端备份失败（HTTP 302）。", 302, "remote_failed"},
        {Reply::redirect(307, "/elsewhere"), "读取远端备份失败（HTTP 307）。", 307, "remote_failed"},
        {Reply::redirect(308, "/elsewhere"), "读取远端备份失败（HTTP 308）。", 308, "remote_failed"},
        {Reply::empty(401), "读取远端备份失败（HTTP 401）。", 401, "remote_auth_refused"},
        {Reply::empty(403), std::string(kFetchForbiddenWebdav), 403, "remote_auth_refused"},
        {Reply::empty(500), "读取远端备份失败（HTTP 500）。", 500, "remote_failed"},
        {declared, std::string(kRemoteTooLarge), 0, "too_large"},
        {stalled, std::string(kFetchStalled), 0, "remote_failed"},
        {dropped, std::string(kFetchInterrupted), 0, "remote_failed"},
        {Reply::hanging_up(), std::string(kFetchTransportFailed), 0, "source_unreachable"},
    };
    for (const auto& c : cases) {
        change_store([&](RemoteStore& s) { s.get_reply = c.reply; });
        auto got = fetch(dav());
        ASSERT_FALSE(got) << c.want;
        EXPECT_EQ(got.error().message(), c.want);
        EXPECT_EQ(got.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
        const json::Value* status = got.error().param("status");
        EXPECT_EQ(status ? status->as_i64().value_or(-1) : 0, c.status) << c.want;
        EXPECT_EQ(got.error().reason(), c.reason) << c.want;
    }

    // As AWS answers a GET of an object not there yet when the key may read
    // and write objects but not list the bucket: still an error, one that
    // says what it may mean, so that a first upload can be set up.
    change_store([](RemoteStore& s) {
        s.get_reply = Reply::text(403,
                                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
                                  "<Message>Access Denied</Message></Error>",
                                  "application/xml");
    });
    auto denied = fetch(s3());
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), kFetchForbiddenS3);
    EXPECT_EQ(denied.error().param("status")->as_i64(), 403);
    EXPECT_NE(std::string(kFetchForbiddenS3).find("s3:ListBucket"), std::string::npos);
    change_store([](RemoteStore& s) { s.get_reply.reset(); });

    Remote unreachable = dav();
    unreachable.endpoint = "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/";
    EXPECT_EQ(fx::message_of(fetch(unreachable)), kFetchTransportFailed);
    Remote invalid = dav();
    invalid.endpoint = "ftp://x/";
    EXPECT_EQ(fx::message_of(fetch(invalid)), kRemoteEndpointNotPlain);
}

TEST_F(RemoteTransferTest, FetchSizeLimitIncludesItsBoundary) {
    env.limits.max_bytes = 10;
    struct Case {
        Reply reply;
        bool ok;
    };
    Reply exact = Reply::text(200, std::string(10, 'x'));
    Reply over = Reply::text(200, std::string(11, 'x'));
    Reply undeclared = Reply::text(200, "");
    undeclared.body = {{std::string(6, 'x'), 0ms}, {std::string(5, 'x'), 0ms}};
    undeclared.framing = Reply::Framing::Chunked;
    for (const auto& c : std::vector<Case>{{exact, true}, {over, false}, {undeclared, false}}) {
        change_store([&](RemoteStore& s) { s.get_reply = c.reply; });
        auto got = fetch(dav());
        EXPECT_EQ(fx::message_of(got), c.ok ? "ok" : std::string(kRemoteTooLarge));
    }
}

TEST_F(RemoteTransferTest, UploadPreconditionsOnBothKinds) {
    for (const Remote& remote : {dav(), s3()}) {
        SCOPED_TRACE(remote.kind);
        const std::string path = remote.kind == "s3" ? "/bk/k.kavex-backup" : "/dav/k.kavex-backup";
        const std::size_t before = server.request_count();
        auto first = upload(remote, {false, std::nullopt, std::nullopt}, "one");
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(*first, (RemoteTransfer{sha256_hex("one"), 3}));
        auto requests = server.requests();
        const RecordedRequest* put = nullptr;
        for (std::size_t i = before; i < requests.size(); ++i)
            if (requests[i].method == "PUT") put = &requests[i];
        ASSERT_NE(put, nullptr);
        EXPECT_EQ(put->header("if-none-match"), "*");
        EXPECT_FALSE(put->has_header("if-match"));
        EXPECT_EQ(put->header("content-type"), "application/octet-stream");
        EXPECT_EQ(put->header("authorization")->substr(0, remote.kind == "s3" ? 16 : 6),
                  remote.kind == "s3" ? "AWS4-HMAC-SHA256" : "Basic ");
        if (remote.kind == "s3") {
            EXPECT_NE(put->header("authorization")->find("content-type;host;if-none-match;"), std::string::npos);
        }

        // Over the copy just written, with the version seen: If-Match on its ETag.
        const RemoteVersion seen = inspect(remote).value();
        auto second = upload(remote, seen, "two");
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_EQ(server.requests().back().method, "GET");  // the verification read
        EXPECT_EQ(store.objects[path], "two");
        bool matched = false;
        for (const auto& r : server.requests())
            if (r.method == "PUT" && r.header("if-match") == seen.etag) matched = true;
        EXPECT_TRUE(matched);

        // Someone replaced it after the inspection: refused before any PUT.
        put_object(path, "theirs");
        auto puts = [this] {
            const auto requests = server.requests();
            return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PUT"; });
        };
        const auto puts_before = puts();
        EXPECT_EQ(fx::message_of(upload(remote, seen, "mine")), kUploadVersionChanged);
        EXPECT_EQ(puts(), puts_before);
        EXPECT_EQ(store.objects[path], "theirs");
    }
}

TEST_F(RemoteTransferTest, UploadRefusalsAndDoubtfulOutcomes) {
    const std::string path = "/dav/k.kavex-backup";
    put_object(path, "remote");
    auto with_store = [this](auto&& change) {
        std::lock_guard lock(store.m);
        change(store);
    };
    struct Case {
        std::string name;
        std::function<void(RemoteStore&)> arrange;
        std::string want;
    };
    Reply dropped = Reply::hanging_up();
    const std::vector<Case> cases = {
        {"weak etag", [](RemoteStore& s) { s.etag = RemoteStore::Etag::weak; }, std::string(kUploadNoStrongEtag)},
        {"no etag", [](RemoteStore& s) { s.etag = RemoteStore::Etag::none; }, std::string(kUploadNoStrongEtag)},
        {"412", [](RemoteStore& s) { s.put_reply = Reply::empty(412); }, std::string(kUploadConflict)},
        // To WebDAV a 409 means the parent collection is not there (RFC 4918), not a concurrent change.
        {"409", [](RemoteStore& s) { s.put_reply = Reply::empty(409); }, std::string(kWebdavParentMissing)},
        {"500", [](RemoteStore& s) { s.put_reply = Reply::empty(500); }, "上传失败（HTTP 500）。请检查远端后再操作。"},
        {"dropped", [dropped](RemoteStore& s) { s.put_reply = dropped; }, std::string(kUploadUnconfirmed)},
        {"altered", [](RemoteStore& s) { s.alter_stored = true; }, std::string(kUploadVerifyMismatch)},
    };
    for (const auto& c : cases) {
        with_store([](RemoteStore& s) {
            s.etag = RemoteStore::Etag::strong;
            s.put_reply.reset();
            s.alter_stored = false;
        });
        with_store(c.arrange);
        const RemoteVersion seen = inspect(dav()).value();
        EXPECT_EQ(fx::message_of(upload(dav(), seen, "local")), c.want) << c.name;
    }
    with_store([](RemoteStore& s) { s.alter_stored = false; s.put_reply.reset(); });
    // To S3 a 409 is a conditional write that lost to another one.
    with_store([](RemoteStore& s) { s.put_reply = Reply::empty(409); });
    EXPECT_EQ(fx::message_of(upload(s3(), {false, std::nullopt, std::nullopt}, "local")), kUploadConflict);
    with_store([](RemoteStore& s) { s.put_reply.reset(); });

    // The capacity check comes before any network access.
    env.limits.max_bytes = 8;
    const std::size_t before = server.request_count();
    EXPECT_EQ(fx::message_of(upload(dav(), {false, std::nullopt, std::nullopt}, std::string(9, 'x'))), kUploadTooLarge);
    EXPECT_EQ(server.request_count(), before);
    auto exact = upload(dav("new.kavex-backup"), {false, std::nullopt, std::nullopt}, std::string(8, 'x'));
    EXPECT_TRUE(exact) << exact.error().message();
    // A remote object larger than the limit is never replaced: the pre-check cannot read it.
    put_object(path, std::string(9, 'r'));
    EXPECT_EQ(fx::message_of(upload(dav(), {true, "\"g9\"", std::nullopt}, "x")), kRemoteTooLarge);
}

TEST_F(RemoteTransferTest, WebdavParentCollections) {
    ASSERT_TRUE(upload(dav("a/b/file"), {false, std::nullopt, std::nullopt}, "x"));
    std::vector<std::string> writes;
    for (const auto& line : methods_and_paths())
        if (!line.starts_with("GET")) writes.push_back(line);
    EXPECT_EQ(writes, (std::vector<std::string>{"MKCOL /dav/a/", "MKCOL /dav/a/b/", "PUT /dav/a/b/file"}));

    // Existing collections: 405, then PROPFIND (depth 0) answers 207.
    const std::size_t before = server.request_count();
    ASSERT_TRUE(upload(dav("a/b/other"), {false, std::nullopt, std::nullopt}, "y"));
    auto requests = server.requests();
    std::vector<std::string> then;
    for (std::size_t i = before; i < requests.size(); ++i) {
        if (requests[i].method == "PROPFIND") {
            EXPECT_EQ(requests[i].header("depth"), "0");
        }
        if (requests[i].method != "GET") then.push_back(requests[i].method + " " + requests[i].target);
    }
    EXPECT_EQ(then, (std::vector<std::string>{"MKCOL /dav/a/", "PROPFIND /dav/a/", "MKCOL /dav/a/b/",
                                              "PROPFIND /dav/a/b/", "PUT /dav/a/b/other"}));

    // A folder of the key that is a file on the server is named, and nothing is written.
    const std::size_t puts_before = std::ranges::count(methods_and_paths(), std::string("PUT /dav/a/b/file/deeper/k"));
    auto blocked = upload(dav("a/b/file/deeper/k"), {false, std::nullopt, std::nullopt}, "z");
    EXPECT_EQ(fx::message_of(blocked),
              "WebDAV 远端路径“a/b/file”是文件而不是文件夹，无法在其中保存备份，未上传任何内容。请改用其他远端对象路径，或先在服务器上移走该文件。");
    EXPECT_EQ(blocked.error().param("reason")->as_str(), "webdav_parent_blocked");
    EXPECT_EQ(std::ranges::count(methods_and_paths(), std::string("PUT /dav/a/b/file/deeper/k")), puts_before);
    EXPECT_EQ(store.objects["/dav/a/b/file"], "x");

    change_store([&](RemoteStore& s) { s.propfind_status = 404; });
    EXPECT_EQ(fx::message_of(upload(dav("a/c"), {false, std::nullopt, std::nullopt}, "z")),
              "WebDAV 目录创建失败（HTTP 405）。");
    change_store([&](RemoteStore& s) { s.mkcol_status = 403; });
    EXPECT_EQ(fx::message_of(upload(dav("q/c"), {false, std::nullopt, std::nullopt}, "z")),
              "WebDAV 目录创建失败（HTTP 403）。");
    // A key of one segment makes no collection; S3 never does.
    const std::size_t flat = server.request_count();
    ASSERT_TRUE(upload(dav("single"), {false, std::nullopt, std::nullopt}, "s"));
    ASSERT_TRUE(upload(s3("x/y/z"), {false, std::nullopt, std::nullopt}, "s"));
    requests = server.requests();
    for (std::size_t i = flat; i < requests.size(); ++i) EXPECT_NE(requests[i].method, "MKCOL");
}

// Over https the requests go through libcurl rather than the plain
// transport: the same methods, headers and preconditions reach the server.
TEST_F(RemoteTransferTest, HttpsCarriesTheSameRequests) {
    fakes::ScriptedServer tls(fakes::ScriptedServer::Options{.tls = true});
    tls.set_handler([this](const RecordedRequest& r) { return store.answer(r); });
    env.network.ca_bundle_pem = tls.pki().ca_cert_pem;
    Remote remote = dav("a/b.kavex-backup");
    remote.endpoint = tls.url("/dav/");
    auto first = upload(remote, {false, std::nullopt, std::nullopt}, "one");
    ASSERT_TRUE(first) << first.error().message();
    const RemoteVersion seen = inspect(remote).value();
    ASSERT_TRUE(upload(remote, seen, "two"));
    std::vector<std::string> lines;
    for (const auto& r : tls.requests())
        lines.push_back(r.method + " " + r.target + " " + r.header("if-match").value_or("-") + " " +
                        r.header("if-none-match").value_or("-") + " " + r.header("content-length").value_or("-") + " " +
                        (r.header("authorization") == "Basic " + base64_encode("u:p") ? "auth" : "no-auth"));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "GET /dav/a/b.kavex-backup - - - auth",
                         "MKCOL /dav/a/ - - - auth",
                         "PUT /dav/a/b.kavex-backup - * 3 auth",
                         "GET /dav/a/b.kavex-backup - - - auth",
                         "GET /dav/a/b.kavex-backup - - - auth",
                         "GET /dav/a/b.kavex-backup - - - auth",
                         "MKCOL /dav/a/ - - - auth",
                         "PROPFIND /dav/a/ - - - auth",
                         "PUT /dav/a/b.kavex-backup \"g1\" - 3 auth",
                         "GET /dav/a/b.kavex-backup - - - auth",
                     }));
    EXPECT_EQ(store.objects["/dav/a/b.kavex-backup"], "two");
}

TEST_F(RemoteTransferTest, DownloadChecksVersionPasswordAndTarget) {
    const fs::path out = machine_root / "out";
    fs::create_directories(out);
    fs::create_directories(machine_root / "data");
    const RemoteVersion absent{false, std::nullopt, std::nullopt};
    EXPECT_EQ(fx::message_of(download(dav(), absent, out / "a.kavex-backup")), kDownloadMissing);

    put_object("/dav/k.kavex-backup", sample_backup());
    EXPECT_EQ(fx::message_of(download(dav(), absent, out / "a.kavex-backup")), kDownloadChanged);
    const RemoteVersion seen = inspect(dav()).value();
    EXPECT_EQ(fx::message_of(download(dav(), {true, "\"other\"", seen.sha256}, out / "a.kavex-backup")),
              kDownloadChanged);

    fs::create_directories(out / "folder.kavex-backup");
    fs::create_symlink(out / "elsewhere", out / "link.kavex-backup");
    fs::create_directory_symlink(machine_root / "data", out / "to-data");
    struct Case {
        fs::path target;
        std::string want;
        std::string password = fx::kPassword;
    };
    const std::vector<Case> cases = {
        // The password is checked first, whatever the target.
        {out / "a.txt", "口令不正确，或备份已损坏。", "wrong password!!"},
        {out / "a.KAVEX-BACKUP", std::string(kDownloadExtension)},
        {out / ".kavex-backup", std::string(kDownloadExtension)},
        {out / "folder.kavex-backup", std::string(kDownloadNotPlainFile)},
        {out / "link.kavex-backup", std::string(kDownloadNotPlainFile)},
        {machine_root / "data" / "x.kavex-backup", std::string(kDownloadInsideDataDir)},
        {out / "to-data" / "x.kavex-backup", std::string(kDownloadInsideDataDir)},
        {out / "missing-folder" / "x.kavex-backup", "IO"},
        {"bare.kavex-backup", "IO"},
    };
    for (const auto& c : cases) {
        auto got = download(dav(), seen, c.target, c.password);
        ASSERT_FALSE(got) << c.target;
        if (c.want == "IO")
            EXPECT_EQ(got.error().code(), ErrorCode::IO) << c.target;
        else
            EXPECT_EQ(got.error().message(), c.want) << c.target;
    }
    EXPECT_FALSE(fs::exists(out / "elsewhere"));
    EXPECT_FALSE(fs::exists(machine_root / "data" / "x.kavex-backup"));
    EXPECT_FALSE(fs::exists("bare.kavex-backup"));

    // An existing plain file is replaced whole.
    fx::write_file(out / "a.kavex-backup", "old");
    auto saved = download(dav(), seen, out / "a.kavex-backup");
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, (RemoteTransfer{sha256_hex(sample_backup()), sample_backup().size()}));
    EXPECT_EQ(fx::read_file(out / "a.kavex-backup"), sample_backup());
    EXPECT_EQ(fs::status(out / "a.kavex-backup").permissions() & fs::perms::group_read, fs::perms::none);

    // A server without ETags: the version without one matches.
    change_store([&](RemoteStore& s) { s.etag = RemoteStore::Etag::none; });
    const RemoteVersion bare = inspect(dav()).value();
    EXPECT_FALSE(bare.etag);
    EXPECT_TRUE(download(dav(), bare, out / "b.kavex-backup"));
}

// A server may call an object's ETag weak while the file is fresh and the
// same tag strong a moment later (apache does within a second of a change):
// a download or an upload after such an inspection goes ahead, while another
// object's tag, weak or not, is still another version.
TEST_F(RemoteTransferTest, InspectionWhileTheTagWasWeakStillMatchesTheObject) {
    const fs::path out = machine_root / "out";
    fs::create_directories(out);
    fs::create_directories(machine_root / "data");
    const std::string path = "/dav/k.kavex-backup";
    put_object(path, sample_backup());
    change_store([&](RemoteStore& s) { s.etag = RemoteStore::Etag::weak; });
    const RemoteVersion fresh = inspect(dav()).value();
    ASSERT_EQ(fresh.etag, "W/\"g1\"");
    change_store([&](RemoteStore& s) { s.etag = RemoteStore::Etag::strong; });

    EXPECT_EQ(fx::message_of(download(dav(), {true, "W/\"g0\"", fresh.sha256}, out / "a.kavex-backup")),
              kDownloadChanged);
    EXPECT_EQ(fx::message_of(download(dav(), {true, fresh.etag, sha256_hex("other")}, out / "a.kavex-backup")),
              kDownloadChanged);
    auto downloaded = download(dav(), fresh, out / "a.kavex-backup");
    ASSERT_TRUE(downloaded) << downloaded.error().message();
    EXPECT_EQ(fx::read_file(out / "a.kavex-backup"), sample_backup());

    EXPECT_EQ(fx::message_of(upload(dav(), {true, "W/\"g0\"", fresh.sha256}, "mine")), kUploadVersionChanged);
    auto uploaded = upload(dav(), fresh, "mine");
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(store.objects[path], "mine");
    bool strong_precondition = false;
    for (const auto& r : server.requests())
        if (r.method == "PUT" && r.header("if-match") == "\"g1\"") strong_precondition = true;
    EXPECT_TRUE(strong_precondition);
}

TEST_F(RemoteTransferTest, FailedDownloadsLeaveNothingLocally) {
    fs::create_directories(machine_root / "data");
    put_object("/dav/k.kavex-backup", sample_backup());
    const RemoteVersion seen = inspect(dav()).value();
    const fs::path target = machine_root / "t.kavex-backup";
    fx::write_file(target, "earlier download");

    Reply declared = Reply::text(200, "x");
    declared.content_length = std::to_string(kBackupFileCap + 1);
    Reply stalled = Reply::text(200, "");
    stalled.body = {{sample_backup().substr(0, 100), 0ms}, {sample_backup().substr(100), 600ms}};
    stalled.framing = Reply::Framing::Chunked;
    Reply dropped = Reply::text(200, sample_backup());
    dropped.drop_after = sample_backup().size() / 2;
    for (const auto& [reply, want] : std::vector<std::pair<Reply, std::string_view>>{
             {declared, kRemoteTooLarge}, {stalled, kFetchStalled}, {dropped, kFetchInterrupted}}) {
        change_store([&](RemoteStore& s) { s.get_reply = reply; });
        EXPECT_EQ(fx::message_of(download(dav(), seen, target)), want);
        EXPECT_EQ(fx::read_file(target), "earlier download");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(machine_root.path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names.size(), 2u) << "a temporary file was left beside the target";
    }
}

// Real servers: one of each per test program, started on first use.
test::remote_peers::Apache& apache() {
    static test::remote_peers::Apache server("kavex", "dav-secret");
    return server;
}
test::remote_peers::S3rver& s3rver() {
    static test::remote_peers::S3rver server("backups");
    return server;
}

// Upload from one machine, inspect, download and restore on another; then a
// newer upload from the second machine makes the first one's stale upload
// fail, and nothing is overwritten.
void round_trip_between_machines(async::Runtime& rt, const RemoteEnv& env, const Remote& remote,
                                 const std::function<void()>& settle_etags) {
    fx::TempFolder root;
    fx::Machine a(root / "a");
    fx::Machine b(root / "b");
    a.add_provider("p1");
    a.add_prompt("codex", "style", "Be brief.");
    b.add_provider("p2");

    auto client = build_remote_client(env).value();
    auto inspect = [&] { return rt.block_on(fetch_remote_backup(client, remote, env)).value().version(); };
    const RemoteVersion empty = inspect();
    ASSERT_FALSE(empty.exists);
    const std::string a_bytes = build_backup_bytes(a.data(), a.settings, a.vault(), fx::kPassword).value();
    auto uploaded = rt.block_on(upload_backup_bytes(env, remote, empty, std::make_shared<const std::string>(a_bytes)));
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(uploaded->sha256, sha256_hex(a_bytes));

    const RemoteVersion seen_by_b = inspect();
    EXPECT_EQ(seen_by_b.sha256, sha256_hex(a_bytes));
    const fs::path file = root / "downloaded.kavex-backup";
    auto downloaded = rt.block_on(download_remote_backup(env, remote, seen_by_b, b.data(), file,
                                                         SecretString(fx::kPassword), rt.blocking_pool()));
    ASSERT_TRUE(downloaded) << downloaded.error().message();
    EXPECT_EQ(fx::read_file(file), a_bytes);
    auto preview = run_restore_preview(b.data(), b.settings, file, fx::kPassword);
    ASSERT_TRUE(preview) << preview.error().message();
    auto restored = run_resource_restore(b.data(), b.settings, b.vault(), file, fx::kPassword, preview->token);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->added, 2u);
    EXPECT_TRUE(restored->settings.local_providers.contains("p1"));
    EXPECT_TRUE(restored->settings.local_providers.contains("p2"));

    // A inspects; B then replaces the object with its newer backup.
    settle_etags();
    const RemoteVersion seen_by_a = inspect();
    ASSERT_TRUE(seen_by_a.etag) << "the server sent no ETag";
    b.settings = restored->settings;
    const std::string b_bytes = build_backup_bytes(b.data(), b.settings, b.vault(), fx::kPassword).value();
    settle_etags();
    auto newer = rt.block_on(upload_backup_bytes(env, remote, inspect(),
                                                 std::make_shared<const std::string>(b_bytes)));
    ASSERT_TRUE(newer) << newer.error().message();
    auto stale = rt.block_on(upload_backup_bytes(env, remote, seen_by_a,
                                                 std::make_shared<const std::string>(a_bytes)));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), kUploadVersionChanged);
    EXPECT_EQ(inspect().sha256, sha256_hex(b_bytes));
}

TEST(RemoteRealServers, WebdavOnApache) {
    auto& server = apache();
    if (!server.missing.empty()) GTEST_SKIP() << server.missing;
    async::Runtime rt{2, 2};
    RemoteEnv env{http::Network{rt.executor()}, {}, &real_clock()};
    Remote remote;
    remote.kind = "webdav";
    remote.endpoint = server.origin() + "/";
    remote.object_key = "Kavex/nested dir/resources.kavex-backup";
    remote.username = "kavex";
    remote.password = SecretString("dav-secret");
    const fs::path stored = fs::path("Kavex") / "nested dir" / "resources.kavex-backup";
    round_trip_between_machines(rt, env, remote, [&] {
        if (fs::exists(server.documents / stored)) server.age(stored);
    });

    // Apache calls an ETag weak within a second of a change: an upload over
    // such a copy is refused, and a wrong password is apache's 401.
    auto client = build_remote_client(env).value();
    auto version = [&](const Remote& r) { return rt.block_on(fetch_remote_backup(client, r, env)).value().version(); };
    server.age(stored);
    auto fresh = rt.block_on(upload_backup_bytes(env, remote, version(remote), std::make_shared<const std::string>("fresh")));
    ASSERT_TRUE(fresh) << fresh.error().message();
    const RemoteVersion just_written = version(remote);
    ASSERT_TRUE(just_written.etag);
    EXPECT_TRUE(just_written.etag->starts_with("W/")) << *just_written.etag;
    EXPECT_EQ(fx::message_of(rt.block_on(upload_backup_bytes(env, remote, just_written,
                                                             std::make_shared<const std::string>("again")))),
              kUploadNoStrongEtag);
    EXPECT_EQ(fx::read_file(server.documents / stored), "fresh");
    Remote wrong = remote;
    wrong.password = SecretString("nope");
    auto refused = rt.block_on(fetch_remote_backup(client, wrong, env));
    EXPECT_EQ(fx::message_of(refused), "读取远端备份失败（HTTP 401）。");
    ASSERT_FALSE(refused);
    ASSERT_NE(refused.error().param("reason"), nullptr);
    EXPECT_EQ(refused.error().param("reason")->as_str(), "remote_auth_refused");

    // A folder of the object path that is a file on the share is named, not
    // taken for a concurrent change, and the share's file is kept.
    fx::write_file(server.documents / "blocked", "the share's own");
    for (const char* key : {"blocked/resources.kavex-backup", "blocked/deeper/resources.kavex-backup"}) {
        SCOPED_TRACE(key);
        Remote below = remote;
        below.object_key = key;
        EXPECT_EQ(fx::message_of(rt.block_on(upload_backup_bytes(env, below, version(below),
                                                                 std::make_shared<const std::string>("x")))),
                  fmt::format(fmt::runtime(kWebdavParentIsFile), "blocked"));
        EXPECT_EQ(fx::read_file(server.documents / "blocked"), "the share's own");
    }
}

// A remote in s3rver's bucket with its own key pair; no endpoint: Amazon's.
Remote s3rver_remote(std::string bucket, std::string endpoint, std::string key) {
    Remote remote;
    remote.kind = "s3";
    remote.endpoint = std::move(endpoint);
    remote.object_key = std::move(key);
    remote.bucket = std::move(bucket);
    remote.region = "us-east-1";
    remote.access_key_id = "S3RVER";
    remote.secret_access_key = SecretString("S3RVER");
    return remote;
}

TEST(RemoteRealServers, S3OnS3rver) {
    auto& server = s3rver();
    if (!server.missing.empty()) GTEST_SKIP() << server.missing;
    async::Runtime rt{2, 2};
    RemoteEnv env{http::Network{rt.executor()}, {}, &real_clock()};
    const Remote remote = s3rver_remote("backups", server.origin(), "Kavex/resources (1).kavex-backup");
    round_trip_between_machines(rt, env, remote, [] {});

    // s3rver knows its key pair: another key id is refused.
    Remote stranger = remote;
    stranger.access_key_id = "SOMEONE";
    auto client = build_remote_client(env).value();
    // A 403 stays an error, saying what it may mean for an object not there yet.
    EXPECT_EQ(fx::message_of(rt.block_on(fetch_remote_backup(client, stranger, env))), kFetchForbiddenS3);
}

// A bucket with a dot in its name and no endpoint: the regional service
// endpoint with the bucket in the path, whose host Amazon's one-label
// wildcard certificate covers; the bucket's own host name, which it does not
// cover, fails its name check. s3rver stands in for Amazon over TLS, under
// Amazon's names and such a certificate.
TEST(RemoteRealServers, ADottedBucketWithoutEndpointIsAddressedInThePath) {
    const std::string service = "s3.us-east-1.amazonaws.com";
    const auto pki = fakes::make_test_pki({service, "*." + service}, {});
    fx::TempFolder tls;
    fx::write_file(tls / "cert.pem", pki.server_cert_pem);
    fx::write_file(tls / "key.pem", pki.server_key_pem);
    test::remote_peers::S3rver server("my.backups", tls / "cert.pem", tls / "key.pem");
    if (!server.missing.empty()) GTEST_SKIP() << server.missing;
    async::Runtime rt{2, 2};
    RemoteEnv env{http::Network{rt.executor()}, {}, &real_clock()};
    env.network.ca_bundle_pem = pki.ca_cert_pem;
    env.network.system_proxy_allowed = false;
    for (const std::string& host : {service, "my.backups." + service})
        env.network.host_overrides.push_back(http::PinnedHost{host, 443, {"127.0.0.1"}, server.port});
    const Remote remote = s3rver_remote("my.backups", "", "Kavex/resources.kavex-backup");
    EXPECT_EQ(validate_remote_target(remote).value().href(),
              "https://" + service + "/my.backups/Kavex/resources.kavex-backup");
    round_trip_between_machines(rt, env, remote, [] {});

    Remote virtual_hosted = remote;
    virtual_hosted.endpoint = "https://my.backups." + service;
    auto client = build_remote_client(env).value();
    EXPECT_EQ(fx::message_of(rt.block_on(fetch_remote_backup(client, virtual_hosted, env))), kFetchTransportFailed);
}

}  // namespace
}  // namespace kavex::backup
