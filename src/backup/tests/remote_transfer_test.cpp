// Fetch, upload and download of the remote backup: the exact error paths
// against an in-process fake that speaks WebDAV and S3 as far as the backup
// uses them, and whole round trips between two machines through a private
// apache2 WebDAV and through s3rver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <thread>
#include <mutex>
#include <optional>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "backup/envelope.hpp"
#include "backup/export.hpp"
#include "backup/remote_auth.hpp"
#include "backup/remote_refusal.hpp"
#include "backup/remote_target.hpp"
#include "backup/remote_transfer.hpp"
#include "backup/restore.hpp"
#include "backup/restore_plan.hpp"
#include "backup_fixture.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/http/stall.hpp"
#include "fakes/cut_relay.hpp"
#include "fakes/pki.hpp"
#include "fakes/remote_store.hpp"
#include "fakes/s3_service.hpp"
#include "fakes/scripted_server.hpp"
#include "support/remote_peers.hpp"

namespace kavex::backup {
namespace {

namespace fs = std::filesystem;
using fakes::RemoteStore;
using fakes::Reply;
using fakes::RecordedRequest;
using namespace std::chrono_literals;

constexpr std::string_view kLockedPrefix = "WebDAV 服务器上的远端备份正被锁定（HTTP 423）";

// `text` sent a byte at a time, each after `every`.
std::vector<fakes::Segment> drip(std::string_view text, std::chrono::milliseconds every) {
    std::vector<fakes::Segment> out;
    for (const char c : text) out.push_back({std::string(1, c), every});
    return out;
}

// One backup every test shares: the key derivation is slow on purpose.
const std::string& sample_backup() {
    static const std::string bytes = encrypt_backup(fx::valid_archive(), fx::kPassword).value();
    return bytes;
}

class RemoteTransferTest : public ::testing::Test {
protected:
    RemoteTransferTest() {
        server.set_handler([this](const RecordedRequest& r) { return store.answer(r); });
        server.set_cut_handler([this](const RecordedRequest& r) { store.cut(r); });
        env.network = http::Network{rt.executor()};
        env.limits.connect = 2s;
        env.limits.short_exchange = 10s;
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
    // A remote on the fake S3 at `at`, with the credentials it knows.
    static Remote s3_at(const fakes::ScriptedServer& at) {
        const fakes::S3Service::Options known;
        Remote r;
        r.kind = "s3";
        r.endpoint = at.origin();
        r.object_key = "k.kavex-backup";
        r.bucket = "bk";
        r.region = known.region;
        r.access_key_id = known.key_id;
        r.secret_access_key = SecretString(known.secret);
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
        for (const auto& r : server.requests()) out.push_back(beside_named(r.method + " " + r.target));
        return out;
    }
    // The new backup's place beside the object, its random part as "*".
    static std::string beside_named(std::string text) {
        static const std::regex random_part(R"(\.part-[0-9a-f]{16})");
        return std::regex_replace(text, random_part, ".part-*");
    }
    void without_locks() {
        change_store([](RemoteStore& s) { s.offers_locks = false; });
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
    // A byte a tenth of a second for thirty seconds: a server that holds the
    // inspection with a trickle is a stall all the same.
    Reply trickling = Reply::text(200, "");
    trickling.framing = Reply::Framing::Chunked;
    trickling.body = drip(std::string(300, 'x'), 100ms);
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
        {trickling, std::string(kFetchStalled), 0, "remote_failed"},
        {dropped, std::string(kFetchInterrupted), 0, "remote_failed"},
    };
    for (const auto& c : cases) {
        change_store([&](RemoteStore& s) { s.get_reply = c.reply; });
        const auto started = std::chrono::steady_clock::now();
        auto got = fetch(dav());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.want;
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
    // A host that gives no answer is told by its cause, the transport's own
    // words kept for the details; one whose answer's head trickles in times out.
    Reply trickled_head = Reply::text(200, "");
    trickled_head.raw_head = "";
    trickled_head.framing = Reply::Framing::UntilClose;
    trickled_head.body = drip("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n", 100ms);
    for (const auto& [where, cause] :
         {std::pair{std::make_optional(Reply::hanging_up()), "no_answer"}, std::pair{std::optional<Reply>{}, "refused"},
          std::pair{std::make_optional(trickled_head), "timeout"}}) {
        Remote remote = dav();
        if (where) {
            change_store([&](RemoteStore& s) { s.get_reply = *where; });
        } else {
            remote = unreachable;
        }
        auto got = fetch(remote);
        ASSERT_FALSE(got) << cause;
        EXPECT_TRUE(got.error().message().starts_with(kFetchTransportFailed)) << got.error().message();
        EXPECT_EQ(got.error().reason(), "source_unreachable") << cause;
        const json::Value* named = got.error().param("cause");
        EXPECT_EQ(named ? named->as_str() : std::string_view{}, cause) << got.error().message();
        change_store([](RemoteStore& s) { s.get_reply.reset(); });
    }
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

// Where no lock is offered (S3, a WebDAV server without locks), the PUT
// goes onto the object under its precondition.
TEST_F(RemoteTransferTest, UploadPreconditionsOnBothKinds) {
    without_locks();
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
        // The version read by its tag alone; the object read back whole.
        const auto after = server.requests();
        EXPECT_EQ(after.back().method, "GET");
        EXPECT_EQ(std::count_if(after.begin() + static_cast<std::ptrdiff_t>(before), after.end(),
                                [](const auto& r) { return r.method == "HEAD"; }),
                  1);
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

// Onto the object, where no lock is offered, and beside it under the lock:
// each refusal and doubtful outcome in its words. Under the lock the object
// stays as it was, whatever ended the write, and nothing is left beside it.
TEST_F(RemoteTransferTest, UploadRefusalsAndDoubtfulOutcomes) {
    const std::string path = "/dav/k.kavex-backup";
    put_object(path, "remote");
    auto with_store = [this](auto&& change) {
        std::lock_guard lock(store.m);
        change(store);
    };
    struct Case {
        std::string name;
        bool locked;
        std::function<void(RemoteStore&)> arrange;
        std::string want;
        bool cause_follows = false;  // the transport's own words follow in brackets
    };
    Reply dropped = Reply::hanging_up();
    // Without a lock a weak or missing ETag cannot guard the write; under the
    // lock the digest read there is the version ("ok": the upload stands).
    const std::vector<Case> cases = {
        {"weak etag", false, [](RemoteStore& s) { s.etag = RemoteStore::Etag::weak; }, std::string(kUploadNoStrongEtag)},
        {"no etag", false, [](RemoteStore& s) { s.etag = RemoteStore::Etag::none; }, std::string(kUploadNoStrongEtag)},
        {"412", false, [](RemoteStore& s) { s.put_reply = Reply::empty(412); }, std::string(kUploadConflict)},
        // To WebDAV a 409 means the parent collection is not there (RFC 4918), not a concurrent change.
        {"409", false, [](RemoteStore& s) { s.put_reply = Reply::empty(409); }, std::string(kWebdavParentMissing)},
        {"500", false, [](RemoteStore& s) { s.put_reply = Reply::empty(500); }, "上传失败（HTTP 500）。请检查远端后再操作。"},
        // Not stored, and the connection closed before an answer: the object is looked at again.
        {"dropped", false, [dropped](RemoteStore& s) { s.put_reply = dropped; }, std::string(kUploadNotStored)},
        {"altered", false, [](RemoteStore& s) { s.alter_stored = true; }, std::string(kUploadVerifyMismatch)},
        // A read that lags the PUT is asked again; one that never catches up is told.
        {"reads lag", false, [](RemoteStore& s) { s.reads_behind_put = 2; }, "ok"},
        {"reads never catch up", false, [](RemoteStore& s) { s.reads_behind_put = 9; }, std::string(kUploadVerifyMismatch)},
        {"weak etag, locked", true, [](RemoteStore& s) { s.etag = RemoteStore::Etag::weak; }, "ok"},
        {"no etag, locked", true, [](RemoteStore& s) { s.etag = RemoteStore::Etag::none; }, "ok"},
        // Beside the object, a 412 or 423 says the lock the PUT names is no longer honoured.
        {"412, locked", true, [](RemoteStore& s) { s.put_reply = Reply::empty(412); },
         fmt::format(fmt::runtime(kUploadLockLost), fmt::format(fmt::runtime(kLockNoLongerHonoured), 412))},
        {"409, locked", true, [](RemoteStore& s) { s.put_reply = Reply::empty(409); }, std::string(kWebdavParentMissing)},
        {"500, locked", true, [](RemoteStore& s) { s.put_reply = Reply::empty(500); }, "上传失败（HTTP 500）。请检查远端后再操作。"},
        {"dropped, locked", true, [dropped](RemoteStore& s) { s.put_reply = dropped; }, std::string(kUploadBesideUnanswered), true},
        {"cut, locked", true, [](RemoteStore& s) { s.keep_of_next_put = 2; }, std::string(kUploadBesideUnanswered), true},
        {"altered, locked", true, [](RemoteStore& s) { s.alter_stored = true; }, std::string(kUploadVerifyMismatch)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_object(path, "remote");
        with_store([&](RemoteStore& s) {
            s.etag = RemoteStore::Etag::strong;
            s.offers_locks = c.locked;
            s.put_reply.reset();
            s.alter_stored = false;
            s.reads_behind_put = 0;
            s.behind.reset();
        });
        with_store(c.arrange);
        const RemoteVersion seen = inspect(dav()).value();
        const std::string said = fx::message_of(upload(dav(), seen, "local"));
        if (c.cause_follows) {
            EXPECT_TRUE(said.starts_with(c.want)) << said;
        } else {
            EXPECT_EQ(said, c.want);
        }
        if (!c.locked) continue;
        std::lock_guard lock(store.m);
        if (c.want != "ok" && c.name != "altered, locked") {
            EXPECT_EQ(store.objects[path], "remote");
        }
        EXPECT_TRUE(store.locks.empty());
        for (const auto& [name, bytes] : store.objects) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
    }
    with_store([](RemoteStore& s) {
        s.alter_stored = false;
        s.put_reply.reset();
        s.etag = RemoteStore::Etag::strong;
        s.reads_behind_put = 0;
        s.behind.reset();
    });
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
    EXPECT_EQ(fx::message_of(upload(dav(), {true, "\"never\"", std::nullopt}, "x")), kRemoteTooLarge);
}

TEST_F(RemoteTransferTest, WebdavParentCollections) {
    ASSERT_TRUE(upload(dav("a/b/file"), {false, std::nullopt, std::nullopt}, "x"));
    std::vector<std::string> writes;
    for (const auto& line : methods_and_paths())
        if (!line.starts_with("GET")) writes.push_back(line);
    // The LOCK holds off other writers while the backup goes beside the
    // object and is moved over it; the read under it (a GET, and for its 404
    // the PROPFIND: whether the object's missing path is a folder) is the
    // version the MOVE replaces.
    EXPECT_EQ(writes, (std::vector<std::string>{"MKCOL /dav/a/", "MKCOL /dav/a/b/", "OPTIONS /dav/a/b/file",
                                                "LOCK /dav/a/b/file", "PROPFIND /dav/a/b/file",
                                                "PUT /dav/a/b/file.part-*", "MOVE /dav/a/b/file.part-*",
                                                "UNLOCK /dav/a/b/file"}));
    EXPECT_TRUE(store.locks.empty());

    // Existing collections: 405, then PROPFIND (depth 0) answers 207.
    const std::size_t before = server.request_count();
    ASSERT_TRUE(upload(dav("a/b/other"), {false, std::nullopt, std::nullopt}, "y"));
    auto requests = server.requests();
    std::vector<std::string> then;
    for (std::size_t i = before; i < requests.size(); ++i) {
        if (requests[i].method == "PROPFIND") {
            EXPECT_EQ(requests[i].header("depth"), "0");
        }
        if (requests[i].method != "GET") then.push_back(beside_named(requests[i].method + " " + requests[i].target));
    }
    EXPECT_EQ(then, (std::vector<std::string>{"MKCOL /dav/a/", "PROPFIND /dav/a/", "MKCOL /dav/a/b/",
                                              "PROPFIND /dav/a/b/", "OPTIONS /dav/a/b/other", "LOCK /dav/a/b/other",
                                              "PROPFIND /dav/a/b/other", "PUT /dav/a/b/other.part-*",
                                              "MOVE /dav/a/b/other.part-*", "UNLOCK /dav/a/b/other"}));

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

// The causes a WebDAV server gives only by its status are named: a missing
// parent of the first folder (MKCOL 409), and an object path that is itself
// a folder, whether the inspection meets it (a GET answered 404, as apache
// answers, or 405) or only the PUT does (409: a folder made there since).
TEST_F(RemoteTransferTest, WebdavNamesAFolderInPlaceOfTheObjectAndAMissingParent) {
    change_store([](RemoteStore& s) {
        s.collections.erase("/");
        s.mkcol_status = 409;
        s.propfind_status = 404;
    });
    auto parentless = upload(dav("Kavex/k.kavex-backup"), {false, std::nullopt, std::nullopt}, "x");
    EXPECT_EQ(fx::message_of(parentless), fmt::format(fmt::runtime(kWebdavMkcolParentMissing), "Kavex"));
    EXPECT_EQ(parentless.error().param("reason")->as_str(), "webdav_parent_missing");
    change_store([](RemoteStore& s) {
        s.collections.insert("/");
        s.mkcol_status.reset();
        s.propfind_status = 207;
        s.collections.insert("/dav/");
        s.collections.insert("/dav/Kavex/");
    });
    const std::string folder_message = fmt::format(fmt::runtime(kWebdavKeyIsFolder), "Kavex");
    const RemoteVersion absent{false, std::nullopt, std::nullopt};
    for (int get_status : {404, 405}) {
        SCOPED_TRACE(get_status);
        change_store([&](RemoteStore& s) {
            if (get_status != 404) s.get_reply = Reply::empty(get_status);
        });
        auto inspected = inspect(dav("Kavex"));
        EXPECT_EQ(fx::message_of(inspected), folder_message);
        ASSERT_FALSE(inspected);
        EXPECT_EQ(inspected.error().param("reason")->as_str(), "webdav_key_is_folder");
        EXPECT_EQ(inspected.error().param("status")->as_i64(), get_status);
        EXPECT_EQ(fx::message_of(upload(dav("Kavex"), absent, "x")), folder_message);
    }
    // A 404 or 405 of anything else stays what it was.
    EXPECT_EQ(fx::message_of(inspect(dav("other"))), "读取远端备份失败（HTTP 405）。");
    change_store([](RemoteStore& s) { s.get_reply.reset(); });
    EXPECT_EQ(inspect(dav("other")), absent);
    // A file when inspected, a folder when the PUT comes.
    put_object("/dav/Kavex", "a file then");
    const RemoteVersion file = inspect(dav("Kavex")).value();
    change_store([](RemoteStore& s) { s.put_reply = Reply::empty(409); });
    auto put_on_folder = upload(dav("Kavex"), file, "x");
    EXPECT_EQ(fx::message_of(put_on_folder), folder_message);
    EXPECT_EQ(put_on_folder.error().param("reason")->as_str(), "webdav_key_is_folder");
    EXPECT_EQ(put_on_folder.error().param("status")->as_i64(), 409);
}

// A write whose answer was lost after the server stored it: the upload
// stands, once the object there is found to hold the backup just sent, and
// the PUT went out once: over plain HTTP, over TLS (through libcurl, which
// would send it again on a reused connection), after a change of our own
// made the write's precondition fail (a resend on the way answered 412),
// and under the lock when the move over the object lost its answer.
TEST_F(RemoteTransferTest, AnUploadWhoseAnswerWasLostIsFoundToBeOurs) {
    fakes::S3Service s3_service({.buckets = {"bk"}});
    fakes::ScriptedServer plain_s3;
    fakes::ScriptedServer tls_s3(fakes::ScriptedServer::Options{.tls = true});
    fakes::ScriptedServer tls_dav(fakes::ScriptedServer::Options{.tls = true});
    for (auto* s3_server : {&plain_s3, &tls_s3})
        s3_server->set_handler([&](const RecordedRequest& r) { return s3_service.answer(r); });
    tls_dav.set_handler([this](const RecordedRequest& r) { return store.answer(r); });
    env.network.ca_bundle_pem = tls_s3.pki().ca_cert_pem + tls_dav.pki().ca_cert_pem;
    auto puts_to = [](const fakes::ScriptedServer& at) {
        const auto requests = at.requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PUT"; });
    };
    struct Case {
        std::string name;
        const fakes::ScriptedServer* server;
        Remote remote;
        std::function<void(const std::string& mine)> arrange;
        std::function<std::optional<std::string>()> stored;
    };
    Remote tls_remote = dav("lost/k.kavex-backup");
    tls_remote.endpoint = tls_dav.url("/dav/");
    const std::vector<Case> cases = {
        {"S3, dropped", &plain_s3, s3_at(plain_s3), [&](const std::string&) { s3_service.drop_answer_to_next_put(); },
         [&] { return s3_service.object("bk", "k.kavex-backup"); }},
        {"S3 over TLS, dropped", &tls_s3, s3_at(tls_s3), [&](const std::string&) { s3_service.drop_answer_to_next_put(); },
         [&] { return s3_service.object("bk", "k.kavex-backup"); }},
        {"WebDAV, dropped", &server, dav(),
         [&](const std::string&) {
             change_store([](RemoteStore& s) {
                 s.offers_locks = false;
                 s.keep_of_next_put = std::string::npos;
             });
         },
         [&] { std::lock_guard lock(store.m); return std::optional(store.objects["/dav/k.kavex-backup"]); }},
        {"WebDAV over TLS, dropped", &tls_dav, tls_remote,
         [&](const std::string&) {
             change_store([](RemoteStore& s) {
                 s.offers_locks = false;
                 s.keep_of_next_put = std::string::npos;
             });
         },
         [&] { std::lock_guard lock(store.m); return std::optional(store.objects["/dav/lost/k.kavex-backup"]); }},
        // Under the lock, the move's answer lost after the server made it.
        {"WebDAV, the move's answer dropped", &server, dav(),
         [&](const std::string&) {
             change_store([](RemoteStore& s) {
                 s.offers_locks = true;
                 s.lose_next_move_answer = true;
             });
         },
         [&] { std::lock_guard lock(store.m); return std::optional(store.objects["/dav/k.kavex-backup"]); }},
        {"S3, 412 after our own write", &plain_s3, s3_at(plain_s3),
         [&](const std::string& mine) {
             s3_service.before_next_put([mine](fakes::S3Service& s) { s.put_object("bk", "k.kavex-backup", mine); });
         },
         [&] { return s3_service.object("bk", "k.kavex-backup"); }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mine = "backup " + std::to_string(++round);
        const RemoteVersion seen = inspect(c.remote).value();
        c.arrange(mine);
        const auto puts_before = puts_to(*c.server);
        auto uploaded = upload(c.remote, seen, mine);
        ASSERT_TRUE(uploaded) << uploaded.error().message();
        EXPECT_EQ(*uploaded, (RemoteTransfer{sha256_hex(mine), mine.size()}));
        EXPECT_EQ(c.stored(), mine);
        EXPECT_EQ(puts_to(*c.server) - puts_before, 1);
    }
}

// An upload cut off halfway through its body on a server that keeps what
// came of it (rclone's and WsgiDAV's WebDAV keep the bytes, s3rver an empty
// object): with no answer, the object there, neither ours nor the one
// inspected, is no other writer's. Where the upload wrote onto the object
// (S3, a WebDAV server without locks), the window says the upload did not
// complete and the backup before may be gone; inspected again, the remote
// takes the upload. A server that keeps nothing of it (apache, S3 itself,
// moto), behind a relay that cuts the upload, still holds the backup before,
// as far as the read after the cut saw. Under a WebDAV lock the backup went
// beside the object, and the object is the one before on every server.
TEST_F(RemoteTransferTest, AnUploadCutOffHalfwayIsNotTakenForAnotherWriter) {
    fakes::S3Service s3_service({.buckets = {"bk"}});
    fakes::ScriptedServer s3_server;
    s3_server.set_handler([&](const RecordedRequest& r) { return s3_service.answer(r); });
    fakes::CutRelay dav_relay(server.port());
    fakes::CutRelay s3_relay(s3_server.port());
    const std::string mine(4096, 'm');
    struct Case {
        std::string name;
        bool on_s3;
        std::optional<std::string> before;  // the object the upload replaces
        std::optional<std::size_t> kept;    // of the cut body; none: the server keeps nothing
        bool locked = false;                // WebDAV: the server offers locks
    };
    const std::vector<Case> cases = {
        {"WebDAV, a new object", false, std::nullopt, 406},
        {"WebDAV over a backup", false, "the backup before", 406},
        {"S3, a new object", true, std::nullopt, 0},
        {"S3 over a backup", true, "the backup before", 0},
        {"WebDAV keeping nothing, a new object", false, std::nullopt, std::nullopt},
        {"WebDAV keeping nothing, over a backup", false, "the backup before", std::nullopt},
        {"S3 keeping nothing, over a backup", true, "the backup before", std::nullopt},
        // Under the lock the backup went beside the object: what came of it
        // is removed there, and the object is as it was.
        {"WebDAV under a lock, a new object", false, std::nullopt, 406, true},
        {"WebDAV under a lock, over a backup", false, "the backup before", 406, true},
        {"WebDAV under a lock keeping nothing, over a backup", false, "the backup before", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        change_store([&](RemoteStore& s) { s.offers_locks = c.locked; });
        auto stored = [&]() -> std::optional<std::string> {
            if (c.on_s3) return s3_service.object("bk", "k.kavex-backup");
            std::lock_guard lock(store.m);
            auto it = store.objects.find("/dav/k.kavex-backup");
            return it == store.objects.end() ? std::nullopt : std::optional(it->second);
        };
        change_store([](RemoteStore& s) { s.objects.erase("/dav/k.kavex-backup"); });
        if (c.on_s3) {
            if (c.before) s3_service.put_object("bk", "k.kavex-backup", *c.before);
        } else if (c.before) {
            put_object("/dav/k.kavex-backup", *c.before);
        }
        Remote remote = c.on_s3 ? s3_at(s3_server) : dav();
        const RemoteVersion seen = inspect(remote).value();
        if (c.kept && c.on_s3) s3_service.keep_part_of_next_put(*c.kept);
        if (c.kept && !c.on_s3) change_store([&](RemoteStore& s) { s.keep_of_next_put = c.kept; });
        Remote cut_remote = remote;
        if (!c.kept) {
            fakes::CutRelay& relay = c.on_s3 ? s3_relay : dav_relay;
            relay.cut_next_put(406);
            cut_remote.endpoint = c.on_s3 ? relay.origin() : relay.origin() + "/dav/";
        }

        auto cut = upload(cut_remote, seen, mine);
        ASSERT_FALSE(cut);
        if (c.locked) {
            EXPECT_TRUE(cut.error().message().starts_with(kUploadBesideUnanswered)) << cut.error().message();
            EXPECT_EQ(stored(), c.before);
            std::lock_guard lock(store.m);
            for (const auto& [name, bytes] : store.objects) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
        } else {
            EXPECT_EQ(cut.error().message(), c.kept ? kUploadCutOff : kUploadNotStored);
            EXPECT_EQ(cut.error().reason(), "partly_done");
            EXPECT_EQ(stored(), c.kept ? std::optional(mine.substr(0, *c.kept)) : c.before);
        }

        const RemoteVersion now = inspect(remote).value();
        EXPECT_EQ(now == seen, !c.kept || c.locked);
        auto again = upload(remote, now, mine);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(stored(), mine);
    }
}

// A server that honours the precondition refuses a write that lost to
// another between the pre-check and the PUT (If-None-Match "*" on a new
// object, If-Match on an existing one); the other writer's object stays and
// the window names a concurrent change. The S3 fake honours both as S3 does.
// With the refusal (the 412) lost on the way back, what stands there is
// neither the backup inspected, nor this one, nor the beginning of it that a
// server keeps of a cut upload: it is named as another writer's all the
// same, and nothing tells the user to upload again over it.
TEST_F(RemoteTransferTest, AWriteThatLostToAnotherIsRefusedAndTheirsKept) {
    fakes::S3Service s3_service({.buckets = {"bk"}});
    fakes::ScriptedServer s3_server;
    s3_server.set_handler([&](const RecordedRequest& r) { return s3_service.answer(r); });
    for (const bool answer_lost : {false, true}) {
        Remote remote = s3_at(s3_server);
        remote.object_key = answer_lost ? "lost.kavex-backup" : "k.kavex-backup";
        for (const bool existed : {false, true}) {
            SCOPED_TRACE(std::string(existed ? "If-Match" : "If-None-Match") + (answer_lost ? ", the answer lost" : ""));
            const RemoteVersion seen = inspect(remote).value();
            ASSERT_EQ(seen.exists, existed);
            const std::string theirs = existed ? "their newer backup" : "their first backup";
            s3_service.before_next_put(
                [theirs, key = remote.object_key](fakes::S3Service& s) { s.put_object("bk", key, theirs); });
            if (answer_lost) s3_service.lose_answer_to_next_put();
            auto lost = upload(remote, seen, "mine, longer than theirs");
            EXPECT_EQ(fx::message_of(lost), answer_lost ? kUploadLostToAnother : kUploadConflict);
            ASSERT_FALSE(lost);
            EXPECT_EQ(lost.error().param("reason")->as_str(), "remote_changed");
            EXPECT_EQ(s3_service.object("bk", remote.object_key), theirs);
        }
    }
}

// S3 names the cause of a refusal in its error document, and each reads as
// that cause: a refused secret or key id, a clock S3 does not accept, a
// refused session token, a bucket that does not exist (not "no backup
// yet"), a key that may not write. A 403 AccessDenied on reading a missing
// object keeps the advice on listing the bucket. The fake checks signatures
// as AWS does, so the right credentials are accepted only when our signature is right.
TEST_F(RemoteTransferTest, S3RefusalsNameTheirCause) {
    fakes::S3Service s3_service({.session_token = "FwoGZXIvYXdzEJr//token", .buckets = {"bk"}});
    fakes::ScriptedServer s3_server;
    s3_server.set_handler([&](const RecordedRequest& r) { return s3_service.answer(r); });
    Remote good = s3_at(s3_server);
    good.session_token = SecretString("FwoGZXIvYXdzEJr//token");
    const RemoteVersion absent{false, std::nullopt, std::nullopt};
    ASSERT_EQ(inspect(good), absent);

    ManualClock late(real_clock().now() - std::chrono::hours(1));
    struct Case {
        std::string name;
        std::function<void(Remote&)> change;
        std::string want;
        int status;
        const char* reason;
        const Clock* clock = &real_clock();
    };
    const std::vector<Case> cases = {
        {"secret", [](Remote& r) { r.secret_access_key = SecretString(std::string(r.secret_access_key.view()) + "x"); },
         std::string(kS3SecretRefused), 403, "remote_auth_refused"},
        {"key id", [](Remote& r) { r.access_key_id = "AKIAKAVEXFAKE0000002"; }, std::string(kS3KeyIdUnknown), 403,
         "remote_auth_refused"},
        {"clock", [](Remote&) {}, std::string(kS3ClockSkewed), 403, "remote_clock_skewed", &late},
        {"token", [](Remote& r) { r.session_token = SecretString("FwoGZXIvYXdzEJr//expired"); },
         fmt::format(fmt::runtime(kS3TokenRefused), "InvalidToken"), 400, "remote_auth_refused"},
        {"bucket", [](Remote& r) { r.bucket = "bk-typo"; }, fmt::format(fmt::runtime(kS3NoSuchBucket), "bk-typo"), 404,
         "bucket_missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Remote remote = good;
        c.change(remote);
        env.clock = c.clock;
        for (const bool uploading : {false, true}) {
            KavexError got(ErrorCode::INTERNAL, "ok");
            if (uploading) {
                if (auto r = upload(remote, absent, "x"); !r) got = r.error();
            } else if (auto r = inspect(remote); !r) {
                got = r.error();
            }
            EXPECT_EQ(got.message(), c.want);
            const json::Value* status = got.param("status");
            EXPECT_EQ(status ? status->as_i64().value_or(0) : 0, c.status);
            const json::Value* reason = got.param("reason");
            EXPECT_EQ(reason ? reason->as_str() : "", c.reason);
        }
        env.clock = &real_clock();
    }
    EXPECT_FALSE(s3_service.object("bk", "x"));

    // Reading a missing object without the right to list the bucket: 403 AccessDenied, the advice kept.
    fakes::S3Service unlisted({.buckets = {"bk"}, .may_list = false, .may_write = false});
    s3_server.set_handler([&](const RecordedRequest& r) { return unlisted.answer(r); });
    Remote plain = good;
    plain.session_token = SecretString("");
    EXPECT_EQ(fx::message_of(inspect(plain)), kFetchForbiddenS3);
    unlisted.put_object("bk", "k.kavex-backup", "old");
    const RemoteVersion seen = inspect(plain).value();
    auto denied = upload(plain, seen, "new");
    EXPECT_EQ(fx::message_of(denied), kS3WriteDenied);
    EXPECT_EQ(unlisted.object("bk", "k.kavex-backup"), "old");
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
    for (const auto& r : tls.requests()) {
        std::string line = r.method + " " + r.target + " " + r.header("if-match").value_or("-") + " " +
                           r.header("if-none-match").value_or("-") + " " + r.header("if").value_or("-") + " " +
                           r.header("lock-token").value_or("-") + " " + r.header("overwrite").value_or("-") + " " +
                           r.header("content-length").value_or("-") + " " +
                           (r.header("authorization") == "Basic " + base64_encode("u:p") ? "auth" : "no-auth");
        for (std::size_t at = line.find(tls.origin()); at != std::string::npos; at = line.find(tls.origin()))
            line.replace(at, tls.origin().size(), "ORIGIN");
        lines.push_back(beside_named(line));
    }
    const std::string lock_body_length = std::to_string(tls.requests().at(2).body.size());
    // The lock is taken without the upload's precondition; the new backup
    // goes beside the object, and the move over it names the lock's token
    // and the version read under it.
    const std::string key = "ORIGIN/dav/a/b.kavex-backup";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "MKCOL /dav/a/ - - - - - - auth",
                         "OPTIONS /dav/a/b.kavex-backup - - - - - - auth",
                         "LOCK /dav/a/b.kavex-backup - - - - - " + lock_body_length + " auth",
                         "GET /dav/a/b.kavex-backup - - - - - - auth",
                         "PROPFIND /dav/a/b.kavex-backup - - - - - - auth",
                         "PUT /dav/a/b.kavex-backup.part-* - * - - - 3 auth",
                         "MOVE /dav/a/b.kavex-backup.part-* - - <" + key + "> (<opaquelocktoken:kavex-1>) - F - auth",
                         "GET /dav/a/b.kavex-backup - - - - - - auth",
                         "UNLOCK /dav/a/b.kavex-backup - - - <opaquelocktoken:kavex-1> - - auth",
                         "GET /dav/a/b.kavex-backup - - - - - - auth",
                         "MKCOL /dav/a/ - - - - - - auth",
                         "PROPFIND /dav/a/ - - - - - - auth",
                         "OPTIONS /dav/a/b.kavex-backup - - - - - - auth",
                         "LOCK /dav/a/b.kavex-backup - - - - - " + lock_body_length + " auth",
                         "HEAD /dav/a/b.kavex-backup - - - - - - auth",
                         "PUT /dav/a/b.kavex-backup.part-* - * - - - 3 auth",
                         "MOVE /dav/a/b.kavex-backup.part-* - - <" + key +
                             "> (<opaquelocktoken:kavex-2> [\"g1\"]) - T - auth",
                         "GET /dav/a/b.kavex-backup - - - - - - auth",
                         "UNLOCK /dav/a/b.kavex-backup - - - <opaquelocktoken:kavex-2> - - auth",
                     }));
    EXPECT_NE(tls.requests().at(2).body.find("<D:exclusive/>"), std::string::npos);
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
    // The move names the tag read under the lock, strong by then.
    bool strong_precondition = false;
    for (const auto& r : server.requests())
        if (r.method == "MOVE" && r.header("if").value_or("").ends_with("[\"g1\"])")) strong_precondition = true;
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

// A PROPFIND answer is read in one pass and within its deadline: what it
// says of the resource, for the answers servers give and for ones that would
// mislead a scan (a comment, a stray "<", character data); an answer of 1 MiB
// of "<", which a scan that looks ahead from each "<" takes most of an hour
// over, read on the inspection's path and the upload's; and a valid answer
// dripped slowly given up at the deadline.
TEST_F(RemoteTransferTest, PropfindAnswersAreReadInOnePassAndWithinTheirDeadline) {
    std::mutex m;
    std::optional<Reply> propfind;
    server.set_handler([&](const RecordedRequest& r) {
        if (r.method == "PROPFIND") {
            std::lock_guard lock(m);
            if (propfind) return *propfind;
        }
        return store.answer(r);
    });
    auto answer_propfind = [&](std::optional<Reply> reply) {
        std::lock_guard lock(m);
        propfind = std::move(reply);
    };
    auto multistatus = [](const std::string& prop) {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/dav/Kavex"
               "</D:href><D:propstat><D:prop>" + prop +
               "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>\n";
    };
    const RemoteVersion absent{false, std::nullopt, std::nullopt};
    const std::string folder = fmt::format(fmt::runtime(kWebdavKeyIsFolder), "Kavex");
    struct Case {
        const char* name;
        std::string body;
        bool folder;
    };
    const std::vector<Case> cases = {
        {"a collection", multistatus("<lp1:resourcetype xmlns:lp1=\"DAV:\"><D:collection/></lp1:resourcetype>"), true},
        {"a file", multistatus("<lp1:resourcetype xmlns:lp1=\"DAV:\"/>"), false},
        {"a collection in a comment",
         multistatus("<!-- <D:resourcetype><D:collection/></D:resourcetype> --><D:resourcetype/>"), false},
        {"a collection as character data",
         multistatus("<D:resourcetype><![CDATA[<D:collection/>]]></D:resourcetype>"), false},
        {"stray < before a collection", multistatus("<<<D:resourcetype><D:collection/></D:resourcetype>"), true},
        {"1 MiB of <", std::string(1 << 20, '<'), false},
        {"no resourcetype", multistatus("<D:getetag>\"x\"</D:getetag>"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_propfind(Reply::text(207, c.body, "text/xml"));
        auto inspected = inspect(dav("Kavex"));
        if (c.folder) {
            EXPECT_EQ(fx::message_of(inspected), folder);
        } else {
            ASSERT_TRUE(inspected) << inspected.error().message();
            EXPECT_EQ(*inspected, absent);
        }
    }
    // A folder of the key that exists (MKCOL 405) and whose PROPFIND answers so.
    change_store([](RemoteStore& s) { s.collections.insert("/dav/there/"); });
    answer_propfind(Reply::text(207, std::string(1 << 20, '<'), "text/xml"));
    auto uploaded = upload(dav("there/k.kavex-backup"), absent, "x");
    EXPECT_TRUE(uploaded) << uploaded.error().message();

    // A few hundred bytes at a byte a little while: well inside the request's
    // own time-out, but past the deadline of the exchange.
    env.limits.short_exchange = 300ms;
    Reply dripped = Reply::text(207, "", "text/xml");
    for (char c : multistatus("<D:resourcetype><D:collection/></D:resourcetype>")) dripped.body.push_back({std::string(1, c), 15ms});
    answer_propfind(dripped);
    EXPECT_EQ(inspect(dav("Kavex")), absent);
    const auto unanswered = upload(dav("there/other.kavex-backup"), absent, "x");
    EXPECT_TRUE(fx::message_of(unanswered).starts_with(kWebdavPropfindFailed)) << fx::message_of(unanswered);
}

// A server that closes a kept connection just as the next request arrives
// has read none of it: an MKCOL sent on it goes again on a fresh connection
// (plainly and through libcurl over TLS), and the upload goes on.
TEST_F(RemoteTransferTest, AnMkcolOnAConnectionTheServerJustClosedGoesAgain) {
    fakes::ScriptedServer tls(fakes::ScriptedServer::Options{.tls = true});
    env.network.ca_bundle_pem = tls.pki().ca_cert_pem;
    // The answer of the first folder's MKCOL, before the second's.
    auto closing = [this](const RecordedRequest& r) {
        Reply reply = store.answer(r);
        if (r.method == "MKCOL" && r.target.find("/deeper/") == std::string::npos) reply.close_as_next_arrives = true;
        return reply;
    };
    server.set_handler(closing);
    tls.set_handler(closing);
    for (const fakes::ScriptedServer* at : {&server, &tls}) {
        SCOPED_TRACE(at->tls() ? "over TLS" : "plain");
        const std::string folder = at->tls() ? "made-tls" : "made-plain";
        Remote remote = dav(folder + "/deeper/k.kavex-backup");
        remote.endpoint = at->url("/dav/");
        auto uploaded = upload(remote, {false, std::nullopt, std::nullopt}, "x");
        ASSERT_TRUE(uploaded) << uploaded.error().message();
        std::vector<std::size_t> mkcols_on;
        for (const auto& r : at->requests())
            if (r.method == "MKCOL") mkcols_on.push_back(r.connection);
        ASSERT_EQ(mkcols_on.size(), 2u);
        EXPECT_GT(mkcols_on[1], mkcols_on[0]);
        EXPECT_TRUE(store.collections.contains("/dav/" + folder + "/deeper/"));
    }
}

// A server that makes an empty object for a lock on a new path (RFC 4918):
// the move over it names that object's version and overwrites it, and so
// does a PUT onto it where the server does not move (which "*" would refuse).
TEST_F(RemoteTransferTest, ALockThatMadeAnEmptyObjectIsWrittenOver) {
    change_store([](RemoteStore& s) { s.lock_makes_object = true; });
    for (const bool moves : {true, false}) {
        SCOPED_TRACE(moves ? "moved over it" : "written onto it");
        const std::string key = moves ? "new.kavex-backup" : "newer.kavex-backup";
        if (!moves) change_store([](RemoteStore& s) { s.move_status = 405; });
        auto uploaded = upload(dav(key), {false, std::nullopt, std::nullopt}, "mine");
        ASSERT_TRUE(uploaded) << uploaded.error().message();
        EXPECT_EQ(store.objects["/dav/" + key], "mine");
        std::optional<RecordedRequest> move;
        std::optional<RecordedRequest> put;
        for (const auto& r : server.requests()) {
            if (r.method == "MOVE" && r.header("destination")->ends_with(key)) move = r;
            if (r.method == "PUT" && r.target == "/dav/" + key) put = r;
        }
        ASSERT_TRUE(move);
        EXPECT_EQ(move->header("overwrite"), "T");
        EXPECT_TRUE(move->header("if")->ends_with("[\"g1\"])")) << *move->header("if");
        if (moves) {
            EXPECT_FALSE(put);
        } else {
            ASSERT_TRUE(put);
            EXPECT_EQ(put->header("if-match"), "\"g1\"");
            EXPECT_FALSE(put->has_header("if-none-match"));
        }
        EXPECT_TRUE(store.locks.empty());
        for (const auto& [name, bytes] : store.objects) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
    }
}

// The lock's token as servers give it: in angle brackets, bare (WsgiDAV,
// whose lock also makes an empty object), or only in the answer's
// lockdiscovery. Each is sent in the If of the MOVE over the object and in
// the UNLOCK (the PUT beside the object needs none), and nothing is left
// locked.
TEST_F(RemoteTransferTest, TheLockTokenIsUsedHoweverTheServerWritesIt) {
    using Header = RemoteStore::TokenHeader;
    for (const Header form : {Header::bracketed, Header::bare, Header::none}) {
        SCOPED_TRACE(static_cast<int>(form));
        const std::string key = "form-" + std::to_string(static_cast<int>(form)) + ".kavex-backup";
        change_store([&](RemoteStore& s) {
            s.lock_token_header = form;
            s.lock_makes_object = form == Header::bare;
        });
        const std::size_t before = server.request_count();
        auto uploaded = upload(dav(key), {false, std::nullopt, std::nullopt}, "mine");
        ASSERT_TRUE(uploaded) << uploaded.error().message();
        const std::string object = "<opaquelocktoken:kavex-" + std::to_string(store.locks_given) + ">";
        const auto requests = server.requests();
        std::vector<std::string> locked;
        for (std::size_t i = before; i < requests.size(); ++i) {
            const std::string conditions = requests[i].header("if").value_or("-");
            if (requests[i].method == "PUT") locked.push_back("PUT " + conditions);
            if (requests[i].method == "MOVE")
                locked.push_back(std::string("MOVE ") + (conditions.find("(" + object) != std::string::npos ? "object" : "-"));
            if (requests[i].method == "UNLOCK") locked.push_back("UNLOCK " + requests[i].header("lock-token").value_or("-"));
        }
        EXPECT_EQ(locked, (std::vector<std::string>{"PUT -", "MOVE object", "UNLOCK " + object}));
        EXPECT_TRUE(store.locks.empty());
        EXPECT_EQ(store.objects["/dav/" + key], "mine");
    }
}

// A server that offers locks and answers the LOCK with anything but a
// grant or another's lock turns the upload away with the status named (a
// redirect too: none is followed), a lock it took all the same given back,
// and no byte of the backup sent; one granted without any token it could
// send stops the upload before it meets its own lock.
TEST_F(RemoteTransferTest, ALockNotGrantedStopsTheUploadWithItsCause) {
    std::optional<Reply> lock_reply;
    server.set_handler([&](const RecordedRequest& r) {
        if (r.method == "LOCK" && lock_reply) return *lock_reply;
        if (r.method == "UNLOCK" && r.header("lock-token") == "<urn:taken>") return Reply::empty(204);
        return store.answer(r);
    });
    struct Case {
        Reply reply;
        std::string want;
        int status;
    };
    const std::vector<Case> cases = {
        {Reply::empty(412).with_header("Lock-Token", "<urn:taken>"),
         fmt::format(fmt::runtime(kWebdavLockRefused), 412), 412},
        {Reply::redirect(307, "/elsewhere/k.kavex-backup"), fmt::format(fmt::runtime(kWebdavLockRedirected), 307), 307},
        {Reply::redirect(301, "https://other.example/k"), fmt::format(fmt::runtime(kWebdavLockRedirected), 301), 301},
        {Reply::empty(405), fmt::format(fmt::runtime(kWebdavLockRefused), 405), 405},
        {Reply::empty(500), fmt::format(fmt::runtime(kWebdavLockRefused), 500), 500},
        // Granted, but with no token the PUT could carry: the lock asked for, 120 s.
        {Reply::text(200, "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery/></D:prop>", "text/xml"),
         fmt::format(fmt::runtime(kWebdavLockTokenMissing), 2), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        lock_reply = c.reply;
        const std::size_t before = server.request_count();
        auto refused = upload(dav("refused.kavex-backup"), {false, std::nullopt, std::nullopt}, "mine");
        EXPECT_EQ(fx::message_of(refused), c.want);
        ASSERT_FALSE(refused);
        const json::Value* status = refused.error().param("status");
        EXPECT_EQ(status ? status->as_i64().value_or(0) : 0, c.status);
        const auto requests = server.requests();
        bool given_back = false;
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_NE(requests[i].method, "PUT");
            if (requests[i].method == "UNLOCK" && requests[i].header("lock-token") == "<urn:taken>") given_back = true;
        }
        EXPECT_EQ(given_back, c.reply.status == 412);
    }
    EXPECT_FALSE(store.objects.contains("/dav/refused.kavex-backup"));
}

// Another's lock turns the upload away with the time the server reports it
// has left, or says the server does not say; a lock of this computer's left
// by an upload that never gave it back (its token in the data folder) is
// given back first and the upload goes through, and its record goes.
TEST_F(RemoteTransferTest, AnothersLockIsToldWithItsTimeAndAStaleOwnLockIsGivenBack) {
    const std::string path = "/dav/k.kavex-backup";
    struct Case {
        int seconds;  // the lock's Timeout; 0: the server names none
        std::string want;
    };
    const std::vector<Case> cases = {
        {45, fmt::format(fmt::runtime(kWebdavLocked), "45 秒")},
        {150, fmt::format(fmt::runtime(kWebdavLocked), "3 分钟")},
        {0, std::string(kWebdavLockedUntold)},
    };
    // The time reads as the other lock texts put theirs ("最迟 2 分钟后").
    EXPECT_NE(cases[1].want.find("最迟 3 分钟后自动失效"), std::string::npos) << cases[1].want;
    for (const auto& c : cases) {
        change_store([&](RemoteStore& s) {
            s.locks[path] = "<opaquelocktoken:theirs>";
            s.lock_seconds[path] = c.seconds;
        });
        Reply untold = Reply::text(207, "<D:multistatus xmlns:D=\"DAV:\"/>", "text/xml");
        server.set_handler([&](const RecordedRequest& r) {
            if (r.method == "PROPFIND" && c.seconds == 0) return untold;
            return store.answer(r);
        });
        auto refused = upload(dav(), {false, std::nullopt, std::nullopt}, "mine");
        EXPECT_EQ(fx::message_of(refused), c.want);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().reason(), "busy");
        EXPECT_EQ(refused.error().param("status")->as_i64(), 423);
    }
    server.set_handler([this](const RecordedRequest& r) { return store.answer(r); });

    // Ours, from an upload killed before it gave it back.
    env.lock_records = machine_root / std::string(kRemoteLocksFile);
    const std::string href = validate_remote_target(dav()).value().href();
    ASSERT_TRUE(keep_lock_record(env.lock_records, LockRecord{href, "<opaquelocktoken:theirs>", INT64_MAX}));
    ASSERT_TRUE(keep_lock_record(env.lock_records, LockRecord{href + "-other", "<opaquelocktoken:else>", INT64_MAX}));
    auto uploaded = upload(dav(), {false, std::nullopt, std::nullopt}, "mine");
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(store.objects[path], "mine");
    EXPECT_EQ(read_lock_records(env.lock_records).value(),
              (std::vector<LockRecord>{LockRecord{href + "-other", "<opaquelocktoken:else>", INT64_MAX}}));
}

// A stale lock of this computer's that the server still holds busy for a
// moment (rclone answers its UNLOCK 423 while the request a crash cut off
// still runs there) is asked again, not taken for another's.
TEST_F(RemoteTransferTest, AStaleOwnLockStillBusyForAMomentIsAskedAgain) {
    const std::string path = "/dav/k.kavex-backup";
    change_store([&](RemoteStore& s) {
        s.locks[path] = "<opaquelocktoken:stale>";
        s.lock_seconds[path] = 60;
    });
    env.lock_records = machine_root / std::string(kRemoteLocksFile);
    const std::string href = validate_remote_target(dav()).value().href();
    ASSERT_TRUE(keep_lock_record(env.lock_records, LockRecord{href, "<opaquelocktoken:stale>", INT64_MAX}));
    std::atomic<int> busy{2};
    server.set_handler([&](const RecordedRequest& r) {
        if (r.method == "UNLOCK" && busy.fetch_sub(1) > 0) return Reply::empty(423);
        return store.answer(r);
    });
    auto uploaded = upload(dav(), {false, std::nullopt, std::nullopt}, "mine");
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(store.objects[path], "mine");
    EXPECT_TRUE(store.locks.empty());
    EXPECT_TRUE(read_lock_records(env.lock_records).value().empty());
}

// A LOCK whose answer never came (the upload killed before it read it)
// left a record with its owner and no token: where the server names that
// owner, the lock is this computer's, told as such while it cannot be given
// back and given back by the next upload; where the server names another
// owner, the lock is another's.
TEST_F(RemoteTransferTest, ALockWhoseAnswerNeverCameIsKnownByItsOwner) {
    const std::string path = "/dav/k.kavex-backup";
    env.lock_records = machine_root / std::string(kRemoteLocksFile);
    const std::string href = validate_remote_target(dav()).value().href();
    const std::string mine = "Kavex upload 00112233445566ff";
    const auto lock_there = [&](const std::string& owner) {
        change_store([&](RemoteStore& s) {
            s.locks[path] = "<opaquelocktoken:left>";
            s.lock_owner[path] = owner;
            s.lock_seconds[path] = 60;
        });
    };
    const LockRecord asked{href, "", INT64_MAX, mine, ""};
    ASSERT_TRUE(keep_lock_record(env.lock_records, asked));

    // Another's lock with an owner of its own: not ours, the record stays.
    lock_there("someone else");
    EXPECT_EQ(fx::message_of(upload(dav(), {false, std::nullopt, std::nullopt}, "x")),
              fmt::format(fmt::runtime(kWebdavLocked), "60 秒"));
    // Ours, while the server refuses to give it back: told as this computer's.
    lock_there(mine);
    server.set_handler([&](const RecordedRequest& r) {
        if (r.method == "UNLOCK") return Reply::empty(500);
        return store.answer(r);
    });
    EXPECT_EQ(fx::message_of(upload(dav(), {false, std::nullopt, std::nullopt}, "x")),
              fmt::format(fmt::runtime(kWebdavLockedMaybeHere), "60 秒"));
    server.set_handler([this](const RecordedRequest& r) { return store.answer(r); });
    auto uploaded = upload(dav(), {false, std::nullopt, std::nullopt}, "mine");
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(store.objects[path], "mine");
    EXPECT_TRUE(store.locks.empty());
    EXPECT_TRUE(read_lock_records(env.lock_records).value().empty());
}

// The lock is refreshed while the PUT waits, and each refresh is recorded;
// at quit the PUT stops, the lock is given back and its record goes, within
// the quit's bound.
TEST_F(RemoteTransferTest, TheLockIsKeptWhileTheUploadWritesAndGivenBackAtQuit) {
    env.limits.lock = 300ms;
    env.limits.stall = 5s;
    env.lock_records = machine_root / std::string(kRemoteLocksFile);
    std::atomic<int> refreshes{0};
    std::atomic<bool> put_seen{false};
    server.set_handler([&](const RecordedRequest& r) {
        if (r.method == "LOCK" && r.body.empty()) refreshes += 1;
        Reply reply = store.answer(r);
        if (r.method == "PUT") {
            put_seen = true;
            reply.head_delay = r.body == "slow" ? 1000ms : 30'000ms;
        }
        return reply;
    });
    auto slow = upload(dav(), {false, std::nullopt, std::nullopt}, "slow");
    ASSERT_TRUE(slow) << slow.error().message();
    EXPECT_GE(refreshes.load(), 2);
    EXPECT_TRUE(read_lock_records(env.lock_records).value().empty());

    HeldLocks held;
    env.held = &held;
    std::promise<Result<RemoteTransfer>> done;
    put_seen = false;
    rt.spawn([](const RemoteEnv& on, const Remote remote, const RemoteVersion seen,
                std::promise<Result<RemoteTransfer>>& out) -> async::Task<void> {
        auto bytes = std::make_shared<const std::string>("stuck");
        auto result = co_await upload_backup_bytes(on, remote, seen, std::move(bytes));
        out.set_value(std::move(result));
    }(env, dav(), inspect(dav()).value(), done));
    while (!put_seen) std::this_thread::sleep_for(5ms);
    // The object's lock and the one beside it.
    EXPECT_EQ(read_lock_records(env.lock_records).value().size(), 2u);
    const auto quitting = std::chrono::steady_clock::now();
    held.quit(3s);
    EXPECT_LT(std::chrono::steady_clock::now() - quitting, 3s);
    auto stopped = done.get_future().get();
    EXPECT_EQ(fx::message_of(stopped), kUploadQuitting);
    EXPECT_TRUE(store.locks.empty());
    EXPECT_TRUE(read_lock_records(env.lock_records).value().empty());
}

// While the backup goes beside the object (its answer held back here), the
// lock is refreshed at a third of what the server granted, however much
// less than asked; a lock lost meanwhile ends the upload with the cause,
// and another computer that uploads in the gap is told done, its backup
// standing. A second upload from this computer while the first runs is
// told as such and sends nothing.
TEST_F(RemoteTransferTest, ALockLostDuringTheUploadEndsIt) {
    const std::string path = "/dav/k.kavex-backup";
    env.limits.lock = 30s;
    env.limits.stall = 20s;
    env.lock_records = machine_root / std::string(kRemoteLocksFile);
    HeldLocks held;
    env.held = &held;
    // Another computer: its own runtime, records and uploads.
    async::Runtime other_rt{1, 1};
    fx::TempFolder other_root;
    RemoteEnv other_env = env;
    other_env.network = http::Network{other_rt.executor()};
    other_env.lock_records = other_root / std::string(kRemoteLocksFile);
    HeldLocks other_held;
    other_env.held = &other_held;
    const auto upload_on = [](async::Runtime& on, const RemoteEnv& with, const Remote& remote, std::string bytes) {
        auto client = build_remote_client(with).value();
        const RemoteVersion seen = on.block_on(fetch_remote_backup(client, remote, with)).value().version();
        return on.block_on(upload_backup_bytes(with, remote, seen, std::make_shared<const std::string>(bytes)));
    };

    std::atomic<int> refreshes{0};
    std::atomic<bool> put_seen{false};
    std::atomic<std::chrono::milliseconds> answer_after{4s};
    server.set_handler([&](const RecordedRequest& r) {
        if (r.method == "LOCK" && r.body.empty()) refreshes += 1;
        Reply reply = store.answer(r);
        // Ours is stored beside the object, and its answer comes late.
        if (r.method == "PUT" && r.body == "ours") {
            put_seen = true;
            reply.head_delay = answer_after.load();
        }
        return reply;
    });
    const auto lose_lock = [&](RemoteStore& s) { s.drop_lock(path); };
    const std::string another_token = "<opaquelocktoken:renewed>";
    struct Case {
        std::string name;
        std::function<void(RemoteStore&)> arrange;  // before the upload
        std::function<void(RemoteStore&)> at_put;   // once ours goes beside the object
        bool same_computer;
        std::string ours;    // "ok": told done
        std::string theirs;  // "ok", or the start of their refusal
    };
    const std::vector<Case> cases = {
        // Refreshed in time, well before the 30 s asked: the other computer
        // turned away after the 3 s granted.
        {"shortened", {}, {}, false, "ok", std::string(kLockedPrefix)},
        // Run out on the server (a laptop asleep): the refresh is refused.
        {"ran out", {}, lose_lock, false,
         fmt::format(fmt::runtime(kUploadLockLost), fmt::format(fmt::runtime(kLockRefreshRefused), 412)), "ok"},
        // nginx answers the refresh of a lock that ran out with a new lock.
        {"renewed as another",
         [&](RemoteStore& s) {
             s.refresh_reply = Reply::text(200,
                                           "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktoken>"
                                           "<D:href>" + another_token.substr(1, another_token.size() - 2) +
                                               "</D:href></D:locktoken></D:activelock></D:lockdiscovery></D:prop>",
                                           "text/xml")
                                   .with_header("Lock-Token", another_token);
         },
         lose_lock, false, fmt::format(fmt::runtime(kUploadLockLost), kLockRefreshReplaced), "ok"},
        {"refresh unanswered", [](RemoteStore& s) { s.refresh_reply = Reply::hanging(); }, lose_lock, false,
         fmt::format(fmt::runtime(kUploadLockLost), kLockRefreshUnanswered), "ok"},
        {"a second upload here", {}, {}, true, "ok", std::string(kUploadUnderWayHere)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_object(path, "before");
        // Each lock granted 3 s of the 30 asked.
        change_store([&](RemoteStore& s) {
            s.max_lock_seconds = 3;
            s.refresh_reply.reset();
            if (c.arrange) c.arrange(s);
        });
        put_seen = false;
        refreshes = 0;
        answer_after = c.name == "shortened" ? 8s : 4s;
        std::promise<Result<RemoteTransfer>> done;
        auto ended = done.get_future();
        const RemoteVersion seen = inspect(dav()).value();
        rt.spawn([](const RemoteEnv& on, const Remote remote, const RemoteVersion expected,
                    std::promise<Result<RemoteTransfer>>& out) -> async::Task<void> {
            out.set_value(co_await upload_backup_bytes(on, remote, expected, std::make_shared<const std::string>("ours")));
        }(env, dav(), seen, done));
        while (!put_seen) std::this_thread::sleep_for(5ms);
        if (c.at_put) change_store(c.at_put);
        // Past the 3 s the server granted: a lock not refreshed by then is gone.
        if (c.name == "shortened")
            while (refreshes < 4 && ended.wait_for(5ms) != std::future_status::ready) {}
        const auto theirs = c.same_computer ? upload_on(rt, env, dav(), "theirs")
                                            : upload_on(other_rt, other_env, dav(), "theirs");
        const auto ours = ended.get();
        if (c.theirs == "ok") {
            EXPECT_TRUE(theirs) << theirs.error().message();
        } else {
            EXPECT_TRUE(fx::message_of(theirs).starts_with(c.theirs)) << fx::message_of(theirs);
        }
        if (c.ours == "ok") {
            EXPECT_TRUE(ours) << ours.error().message();
        } else {
            EXPECT_EQ(fx::message_of(ours), c.ours);
        }
        std::lock_guard lock(store.m);
        EXPECT_EQ(store.objects[path], c.ours == "ok" ? "ours" : "theirs");
        for (const auto& [name, bytes] : store.objects) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
        EXPECT_TRUE(store.locks.empty());
    }
    change_store([](RemoteStore& s) { s.max_lock_seconds = 0; });
    EXPECT_TRUE(read_lock_records(env.lock_records).value().empty());
    EXPECT_TRUE(read_lock_records(other_env.lock_records).value().empty());
}

// An upload whose key is in a folder meets an unreachable server first with
// its MKCOL: each cause is told as a fetch tells it, and a MKCOL sent whose
// answer never came says the folder may have been made.
TEST_F(RemoteTransferTest, AnUnreachableServerIsToldByItsCauseBeforeTheFolderIsMade) {
    fakes::ScriptedServer tls(fakes::ScriptedServer::Options{true, std::nullopt});
    Reply half_head = Reply::empty(201);
    half_head.raw_head = "HTTP/1.1 201 Created\r\nContent-Le";
    half_head.close = true;
    const std::string made_maybe = fmt::format(fmt::runtime(kWebdavMkcolUnanswered), "Kavex");
    struct Case {
        std::string cause;
        std::string endpoint;         // empty: the fake's
        std::optional<Reply> mkcol;   // the fake's answer to the MKCOL
        std::string want;             // the start of the text
    };
    const std::vector<Case> cases = {
        {"dns", "http://no-such-host.invalid/dav/", {}, std::string(kWebdavMkcolFailed)},
        {"refused", "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/dav/", {},
         std::string(kWebdavMkcolFailed)},
        {"certificate", tls.url("/dav/"), {}, std::string(kWebdavMkcolFailed)},
        {"no_answer", "", Reply::hanging_up(), made_maybe},
        {"half a head", "", half_head, made_maybe},
        {"timeout", "", Reply::hanging(), made_maybe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        server.set_handler([&](const RecordedRequest& r) {
            if (r.method == "MKCOL" && c.mkcol) return *c.mkcol;
            return store.answer(r);
        });
        Remote remote = dav("Kavex/resources.kavex-backup");
        if (!c.endpoint.empty()) remote.endpoint = c.endpoint;
        // Only the answer that never comes waits for the limit.
        env.limits.short_exchange = c.cause == "timeout" ? 300ms : 10s;
        auto refused = upload(remote, {false, std::nullopt, std::nullopt}, "mine");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with(c.want)) << refused.error().message();
        EXPECT_EQ(refused.error().reason(), "source_unreachable");
        const json::Value* named = refused.error().param("cause");
        ASSERT_NE(named, nullptr);
        if (c.cause != "half a head") {
            EXPECT_EQ(named->as_str(), c.cause);
        }
    }
    server.set_handler([this](const RecordedRequest& r) { return store.answer(r); });
    EXPECT_EQ(tls.request_count(), 0u);
    EXPECT_FALSE(store.objects.contains("/dav/Kavex/resources.kavex-backup"));
}

// The window's stop ends an operation under way within moments, whatever it
// waits on: an upload whose PUT beside the object crawls up a slow link (its
// body in the system's buffers) resets the PUT, removes what it wrote there
// and gives its lock back, the earlier backup standing and no record left;
// one on a server without locks, whose PUT goes onto the object, ends the
// same way, the server never having had the whole body; and an inspection
// whose server gives no answer.
TEST_F(RemoteTransferTest, TheWindowsStopEndsAnOperationUnderWay) {
    env.limits.stall = 10s;
    env.lock_records = machine_root / std::string(kRemoteLocksFile);
    const std::string path = "/dav/k.kavex-backup";
    put_object(path, "before");
    fakes::CutRelay relay(server.port());
    Remote slow = dav();
    slow.endpoint = relay.origin() + "/dav/";
    for (const bool locks : {true, false}) {
        SCOPED_TRACE(locks ? "with a lock" : "without locks");
        change_store([&](RemoteStore& s) { s.offers_locks = locks; });
        env.stop.reset();
        const RemoteVersion seen = inspect(dav()).value();
        env.stop = std::make_shared<RemoteStop>();
        relay.throttle(64 * 1024);
        const std::size_t before = relay.put_body_bytes();
        std::promise<Result<RemoteTransfer>> done;
        rt.spawn([](const RemoteEnv& on, const Remote remote, const RemoteVersion seen,
                    std::promise<Result<RemoteTransfer>>& out) -> async::Task<void> {
            auto bytes = std::make_shared<const std::string>(std::string(2 << 20, 'n'));
            out.set_value(co_await upload_backup_bytes(on, remote, seen, std::move(bytes)));
        }(env, slow, seen, done));
        while (relay.put_body_bytes() == before) std::this_thread::sleep_for(5ms);
        const auto stopping = std::chrono::steady_clock::now();
        env.stop->request();
        auto stopped = done.get_future().get();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
        EXPECT_EQ(fx::message_of(stopped), kUploadStopped);
        relay.throttle(0);
        ASSERT_TRUE(relay.wait_until_idle(10s));
        std::lock_guard lock(store.m);
        EXPECT_EQ(store.objects[path], "before");
        for (const auto& [name, bytes] : store.objects) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
        EXPECT_TRUE(store.locks.empty());
        EXPECT_TRUE(read_lock_records(env.lock_records).value().empty());
    }

    change_store([](RemoteStore& s) { s.get_reply = Reply::hanging(); });
    env.stop = std::make_shared<RemoteStop>();
    const std::size_t asked = server.request_count();
    std::promise<Result<RemoteObject>> inspected;
    rt.spawn([](const RemoteEnv& on, const Remote remote, std::promise<Result<RemoteObject>>& out) -> async::Task<void> {
        auto client = build_remote_client(on).value();
        out.set_value(co_await fetch_remote_backup(client, remote, on));
    }(env, dav(), inspected));
    ASSERT_TRUE(server.wait_for_requests(asked + 1));
    env.stop->request();
    EXPECT_EQ(fx::message_of(inspected.get_future().get()), kFetchStopped);
}

// The window's stop after the new backup went beside the object, while the
// upload still holds its lock: during the check by pieces after the move
// (the new backup in place, whole) and during the PUT in place on a server
// that refuses the move (the earlier backup untouched, the server never
// having answered). Each time the request is held until the stop comes; the
// upload ends as stopped, nothing is left beside the object, and the lock
// and its records are given back.
TEST_F(RemoteTransferTest, TheWindowsStopPastTheWriteBesideEndsTheUpload) {
    env.limits.stall = 10s;
    env.lock_records = machine_root / std::string(kRemoteLocksFile);
    const std::string path = "/dav/k.kavex-backup";
    // Larger than the pieces, so that they are read by ranges.
    const std::string fresh = random_bytes(1 << 20);
    struct Case {
        const char* name;
        std::optional<int> move_status;
        std::function<bool(const RecordedRequest&)> held;
        std::string left;  // what the object holds after the stop
    };
    const std::vector<Case> cases = {
        {"checking pieces after the move", std::nullopt,
         [](const RecordedRequest& r) { return r.method == "GET" && r.has_header("range"); }, fresh},
        {"writing in place", 405, [&](const RecordedRequest& r) { return r.method == "PUT" && r.target == path; },
         "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        change_store([&](RemoteStore& s) { s.move_status = c.move_status; });
        put_object(path, "before");
        env.stop.reset();
        const RemoteVersion seen = inspect(dav()).value();
        env.stop = std::make_shared<RemoteStop>();
        std::promise<void> reached;
        std::atomic<bool> holding{false};
        server.set_handler([&](const RecordedRequest& r) {
            if (c.held(r) && !holding.exchange(true)) {
                reached.set_value();
                return Reply::hanging();
            }
            return store.answer(r);
        });
        auto done = std::async(std::launch::async, [&] { return upload(dav(), seen, fresh); });
        reached.get_future().wait();
        env.stop->request();
        EXPECT_EQ(fx::message_of(done.get()), kUploadStopped);
        server.set_handler([this](const RecordedRequest& r) { return store.answer(r); });
        std::lock_guard lock(store.m);
        EXPECT_EQ(store.objects[path], c.left);
        for (const auto& [name, bytes] : store.objects) EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
        EXPECT_TRUE(store.locks.empty());
        EXPECT_TRUE(read_lock_records(env.lock_records).value().empty());
    }
}

// Each limit that can end a transfer says which, and claims nothing of the
// remote it did not read: the pre-check's read, and the answer once the
// whole backup went out beside the object, each when nothing came over the
// limit's window and when a trickle came (a byte every half window, which
// would hold the upload for half a minute); a body that stops going out
// there (the relay holds it): the object is as it was. Each ends within a
// few windows. An OPTIONS answer that never ends (lighttpd's) costs
// nothing: only its head is read.
TEST_F(RemoteTransferTest, EachLimitThatEndsATransferSaysWhich) {
    env.limits.stall = 300ms;
    put_object("/dav/k.kavex-backup", "before");
    const auto text = [](std::string_view message) { return fmt::format(fmt::runtime(message), 1, http::kStallFloor); };
    const auto ends_soon = [](auto&& upload_now) {
        const auto started = std::chrono::steady_clock::now();
        std::string message = fx::message_of(upload_now());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << message;
        return message;
    };
    // Without a tag that vouches for it, the object is read whole.
    change_store([&](RemoteStore& s) { s.etag = RemoteStore::Etag::none; });
    const RemoteVersion untagged = inspect(dav()).value();
    Reply stopped = Reply::text(200, "");
    stopped.body = {{"", 0ms}, {"before", 2000ms}};
    Reply trickling = Reply::text(200, "");
    trickling.body = drip(std::string(200, 'b'), 150ms);
    for (const auto& [reply, want] : {std::pair{stopped, kUploadPrecheckStalled}, std::pair{trickling, kUploadPrecheckTrickled}}) {
        change_store([&](RemoteStore& s) { s.get_reply = reply; });
        EXPECT_EQ(ends_soon([&] { return upload(dav(), untagged, "mine"); }), text(want));
    }
    change_store([&](RemoteStore& s) {
        s.get_reply.reset();
        s.etag = RemoteStore::Etag::strong;
    });
    const RemoteVersion seen = inspect(dav()).value();

    Reply late = Reply::empty(204);
    late.head_delay = 2000ms;
    Reply dripped = Reply::empty(204);
    dripped.raw_head = "";
    dripped.framing = Reply::Framing::UntilClose;
    dripped.body = drip("HTTP/1.1 204 No Content\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n", 150ms);
    for (const auto& [answer, want] :
         {std::pair{late, kUploadBesideAnswerLate}, std::pair{dripped, kUploadBesideAnswerTrickled}}) {
        server.set_handler([&](const RecordedRequest& r) {
            Reply reply = r.method == "PUT" ? answer : store.answer(r);
            if (r.method == "OPTIONS") {
                reply.framing = Reply::Framing::Chunked;
                reply.body = {{"x", 0ms}, {"never", 60'000ms}};
            }
            return reply;
        });
        EXPECT_EQ(ends_soon([&] { return upload(dav(), seen, "mine"); }), text(want));
    }
    server.set_handler([this](const RecordedRequest& r) { return store.answer(r); });

    fakes::CutRelay relay(server.port());
    Remote held = dav();
    held.endpoint = relay.origin() + "/dav/";
    const RemoteVersion now = inspect(dav()).value();
    relay.hold_next_put(1024, [] { std::this_thread::sleep_for(1500ms); });
    EXPECT_EQ(ends_soon([&] { return upload(held, now, std::string(4 << 20, 'm')); }),
              text(kUploadStalled) + std::string(kUploadBesideKept));
    EXPECT_EQ(inspect(dav()).value(), now);
}

// An empty object (a lock's, or an upload cut off before its first byte) is
// not offered as a backup to download, and an upload replaces it.
TEST_F(RemoteTransferTest, AnEmptyObjectIsNoBackup) {
    put_object("/dav/k.kavex-backup", "");
    const RemoteVersion empty = inspect(dav()).value();
    EXPECT_EQ(empty.sha256, sha256_hex(""));
    EXPECT_EQ(fx::message_of(download(dav(), empty, machine_root / "out.kavex-backup")), kDownloadEmpty);
    EXPECT_FALSE(fs::exists(machine_root / "out.kavex-backup"));
    auto replaced = upload(dav(), {false, std::nullopt, std::nullopt}, "mine");
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(store.objects["/dav/k.kavex-backup"], "mine");
}

// Every byte of an S3 path segment but the unreserved ones goes out escaped,
// as it is signed, so that no server has to normalise the request line
// before it checks the signature: keys with each of the bytes a URL path
// keeps as they are are written, read and found under their own name. A
// request line that leaves them unescaped, as other clients send it, is
// read as S3 reads it.
TEST_F(RemoteTransferTest, S3KeysWithSubDelimitersGoOutAsSigned) {
    fakes::S3Service s3_service({.buckets = {"bk"}});
    fakes::ScriptedServer s3_server;
    s3_server.set_handler([&](const RecordedRequest& r) { return s3_service.answer(r); });
    const std::string specials = "!$&'(*+,;:=@[^|";
    std::vector<std::pair<std::string, std::string>> keys;  // the key, its path as sent
    for (char c : specials) {
        keys.emplace_back(std::string("Kavex/a") + c + "b.kavex-backup",
                          fmt::format("/bk/Kavex/a%{:02X}b.kavex-backup", static_cast<unsigned char>(c)));
    }
    keys.emplace_back("Kavex/" + specials + " é~/r.kavex-backup",
                      "/bk/Kavex/%21%24%26%27%28%2A%2B%2C%3B%3A%3D%40%5B%5E%7C%20%C3%A9~/r.kavex-backup");
    for (const auto& [key, sent] : keys) {
        SCOPED_TRACE(key);
        Remote remote = s3_at(s3_server);
        remote.object_key = key;
        const std::string bytes = "backup at " + key;
        auto uploaded = upload(remote, {false, std::nullopt, std::nullopt}, bytes);
        ASSERT_TRUE(uploaded) << uploaded.error().message();
        EXPECT_EQ(s3_service.object("bk", key), bytes);
        EXPECT_EQ(inspect(remote).value().sha256, sha256_hex(bytes));
        EXPECT_EQ(s3_server.requests().back().target, sent);
    }

    Remote remote = s3_at(s3_server);
    remote.object_key = "Kavex/a(b)$c.kavex-backup";
    s3_service.put_object("bk", remote.object_key, "theirs");
    const url::Url raw = url::Url::parse(s3_server.url("/bk/Kavex/a(b)$c.kavex-backup")).value();
    http::Request get = build_remote_request(remote, http::Method::Get, raw, {}, {}, real_clock()).value();
    get.url = raw.href();
    get.parsed_url = raw;
    auto client = build_remote_client(env).value();
    auto answer = client.fetch_sync(std::move(get));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 200) << answer->body;
    EXPECT_EQ(answer->body, "theirs");
    EXPECT_EQ(s3_server.requests().back().target, "/bk/Kavex/a(b)$c.kavex-backup");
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

// A remote on the private apache2 (or a relay in front of it) with its user.
Remote apache_remote(const std::string& origin, std::string key) {
    Remote remote;
    remote.kind = "webdav";
    remote.endpoint = origin + "/";
    remote.object_key = std::move(key);
    remote.username = "kavex";
    remote.password = SecretString("dav-secret");
    return remote;
}

TEST(RemoteRealServers, WebdavOnApache) {
    auto& server = apache();
    if (!server.missing.empty()) GTEST_SKIP() << server.missing;
    async::Runtime rt{2, 2};
    RemoteEnv env{http::Network{rt.executor()}, {}, &real_clock()};
    const Remote remote = apache_remote(server.origin(), "Kavex/nested dir/resources.kavex-backup");
    const fs::path stored = fs::path("Kavex") / "nested dir" / "resources.kavex-backup";
    round_trip_between_machines(rt, env, remote, [&] {
        if (fs::exists(server.documents / stored)) server.age(stored);
    });

    // Apache calls an ETag weak within a second of a change: under the lock
    // the digest of the copy is its version, and the upload over it stands.
    // A wrong password is apache's 401.
    auto client = build_remote_client(env).value();
    auto version = [&](const Remote& r) { return rt.block_on(fetch_remote_backup(client, r, env)).value().version(); };
    server.age(stored);
    auto fresh = rt.block_on(upload_backup_bytes(env, remote, version(remote), std::make_shared<const std::string>("fresh")));
    ASSERT_TRUE(fresh) << fresh.error().message();
    const RemoteVersion just_written = version(remote);
    ASSERT_TRUE(just_written.etag);
    EXPECT_TRUE(just_written.etag->starts_with("W/")) << *just_written.etag;
    auto again = rt.block_on(upload_backup_bytes(env, remote, just_written, std::make_shared<const std::string>("again")));
    EXPECT_TRUE(again) << again.error().message();
    EXPECT_EQ(fx::read_file(server.documents / stored), "again");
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

    // A folder in place of the object (apache answers its GET 404), on
    // inspection and on upload, and a root address whose folder is missing
    // (MKCOL 409), are each named.
    fs::create_directories(server.documents / "a-folder");
    Remote folder = remote;
    folder.object_key = "a-folder";
    const std::string folder_message = fmt::format(fmt::runtime(kWebdavKeyIsFolder), "a-folder");
    auto inspected = rt.block_on(fetch_remote_backup(client, folder, env));
    EXPECT_EQ(fx::message_of(inspected), folder_message);
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().param("status")->as_i64(), 404);
    EXPECT_EQ(fx::message_of(rt.block_on(upload_backup_bytes(env, folder, {false, std::nullopt, std::nullopt},
                                                             std::make_shared<const std::string>("x")))),
              folder_message);
    EXPECT_TRUE(fs::is_directory(server.documents / "a-folder"));
    Remote rootless = remote;
    rootless.endpoint = server.origin() + "/missing/";
    rootless.object_key = "Kavex/resources.kavex-backup";
    EXPECT_EQ(fx::message_of(rt.block_on(upload_backup_bytes(env, rootless, version(rootless),
                                                             std::make_shared<const std::string>("x")))),
              fmt::format(fmt::runtime(kWebdavMkcolParentMissing), "Kavex"));
    EXPECT_FALSE(fs::exists(server.documents / "missing"));
}

// A relay in front of a real server: each request goes on as it came (the
// URLs its headers name moved onto the server), through the program's HTTP
// client from the relay's thread, and a hook runs as the next PUT arrives,
// before it goes on: another writer between an upload's pre-check and its
// write.
class Relay {
public:
    Relay(async::Runtime& rt, std::string origin)
        : origin_(std::move(origin)), client_(http::Client::create(http::Network{rt.executor()}, {}).value()) {
        server_.set_handler([this](const RecordedRequest& r) { return forward(r); });
    }
    [[nodiscard]] std::string origin() const { return server_.origin(); }
    void before_next_put(std::function<void()> hook) {
        std::lock_guard lock(m_);
        before_put_ = std::move(hook);
    }
    // The answer of the next PUT but `later` (1: the next), whatever it is,
    // does not come back: the client's connection closes.
    void lose_next_put_answer(int later = 1) {
        std::lock_guard lock(m_);
        lose_put_answer_ = later;
    }

private:
    Reply forward(const RecordedRequest& r) {
        static const std::map<std::string, http::Method> methods{
            {"GET", http::Method::Get},         {"PUT", http::Method::Put},         {"MKCOL", http::Method::Mkcol},
            {"PROPFIND", http::Method::Propfind}, {"OPTIONS", http::Method::Options}, {"LOCK", http::Method::Lock},
            {"UNLOCK", http::Method::Unlock}, {"MOVE", http::Method::Move},       {"HEAD", http::Method::Head},
            {"DELETE", http::Method::Delete}};
        if (r.method == "PUT") {
            std::function<void()> hook;
            {
                std::lock_guard lock(m_);
                hook = std::exchange(before_put_, nullptr);
            }
            if (hook) hook();
        }
        http::Request out;
        out.method = methods.at(r.method);
        out.url = origin_ + r.target;
        // URLs in headers (a MOVE's Destination, its If) name the server, as they would without the relay.
        for (auto [name, value] : r.headers) {
            if (http::header_name_equals(name, "host") || http::header_name_equals(name, "content-length")) continue;
            for (std::size_t at = value.find(origin()); at != std::string::npos; at = value.find(origin()))
                value.replace(at, origin().size(), origin_);
            out.headers.push_back({name, value});
        }
        if (out.method == http::Method::Put || out.method == http::Method::Lock) out.body = r.body;
        auto answer = client_.fetch_sync(std::move(out));
        if (!answer) return Reply::hanging_up();
        if (r.method == "PUT") {
            std::lock_guard lock(m_);
            if (lose_put_answer_ > 0 && --lose_put_answer_ == 0) return Reply::hanging_up();
        }
        Reply reply;
        reply.status = answer->status();
        for (const char* name : {"etag", "content-type", "dav", "lock-token", "content-range"})
            if (auto value = answer->header(name)) reply.headers.emplace_back(name, std::string(*value));
        if (!answer->body.empty()) reply.body.push_back({std::move(answer->body), 0ms});
        return reply;
    }

    std::string origin_;
    http::Client client_;
    std::mutex m_;
    std::function<void()> before_put_;
    int lose_put_answer_ = 0;
    fakes::ScriptedServer server_;  // last: its thread reads the rest
};

// Apache honours the preconditions: a write that lost to another writer
// (here one that writes the share's files behind the server's back, past
// every lock) is refused as a concurrent change, the other writer's file
// kept. Under the lock the move over the object names the version read
// there (its tag, or, for a new object, that none is there), which apache
// then refuses; the PUT onto the object the upload falls back to carries
// the same precondition and is refused too, and when that refusal is lost
// on the way back, the file there is named as another writer's all the
// same. When the file there is the very backup being sent, the upload
// stands. Without locks the PUT onto the object is refused as before.
TEST(RemoteRealServers, ApacheRefusesAWriteThatLostToAnother) {
    auto& server = apache();
    if (!server.missing.empty()) GTEST_SKIP() << server.missing;
    async::Runtime rt{2, 2};
    Relay relay(rt, server.origin());
    RemoteEnv env{http::Network{rt.executor()}, {}, &real_clock()};
    const Remote remote = apache_remote(relay.origin(), "race/resources.kavex-backup");
    const fs::path stored = server.documents / "race" / "resources.kavex-backup";
    auto client = build_remote_client(env).value();
    struct Case {
        const char* name;
        std::string meanwhile;  // what another writer puts there
        std::string mine;
    };
    const std::vector<Case> cases = {
        {"a new object", "their first backup", "mine"},
        {"an existing object", "their newer backup", "mine"},
        {"an existing object, now ours", "our own backup", "our own backup"},
    };
    for (const bool answer_lost : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (answer_lost ? ", the answer lost" : ""));
            if (std::string_view(c.name) == "a new object") fs::remove(stored);
            if (fs::exists(stored)) server.age("race/resources.kavex-backup");
            const RemoteVersion seen = rt.block_on(fetch_remote_backup(client, remote, env)).value().version();
            // Once the backup is beside the object: before the PUT onto it.
            relay.before_next_put([&] { fx::write_file(stored, c.meanwhile); });
            if (answer_lost) relay.lose_next_put_answer(2);
            auto uploaded =
                rt.block_on(upload_backup_bytes(env, remote, seen, std::make_shared<const std::string>(c.mine)));
            if (c.meanwhile == c.mine) {
                EXPECT_TRUE(uploaded) << uploaded.error().message();
            } else {
                EXPECT_EQ(fx::message_of(uploaded), answer_lost ? kUploadLostToAnother : kUploadConflict);
            }
            EXPECT_EQ(fx::read_file(stored), c.meanwhile);
            // Apache keeps its own records in ".DAV".
            for (const auto& e : fs::directory_iterator(stored.parent_path()))
                if (e.path().filename() != ".DAV") EXPECT_EQ(e.path().filename(), stored.filename());
        }
    }
}

test::remote_peers::Rclone& rclone() {
    static test::remote_peers::Rclone server("kavex", "dav-secret");
    return server;
}

// An upload cut off halfway through its body, on real servers behind a relay
// that cuts it: rclone keeps the bytes that came, apache nothing. Under the
// lock the backup went beside the object, so on both the object is the one
// inspected, and what came of the cut upload is gone from beside it by the
// time the next upload is done. (s3rver leaves an empty object, but at a
// time of its own: it answers a PUT before its file is written, and opens
// the file of a cut one later still. The S3 fake keeps an empty object as
// it does.)
TEST(RemoteRealServers, AnUploadCutOffHalfwayLeavesTheObjectAsItWas) {
    async::Runtime rt{2, 2};
    fx::TempFolder data;
    RemoteEnv env{http::Network{rt.executor()}, {}, &real_clock(), data / std::string(kRemoteLocksFile)};
    auto client = build_remote_client(env).value();
    auto fetched = [&](const Remote& r) {
        return rt.block_on(fetch_remote_backup(client, r, env, FetchedBody::bytes));
    };
    auto upload = [&](const Remote& r, const RemoteVersion& seen, const std::string& bytes) {
        return rt.block_on(upload_backup_bytes(env, r, seen, std::make_shared<const std::string>(bytes)));
    };
    std::string mine(256 * 1024, '\0');
    for (std::size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<char>('a' + i % 26);
    constexpr std::size_t kKept = 406;

    struct Peer {
        const char* name;
        const std::string& missing;
        std::uint16_t port;
        fs::path documents;
        bool keeps_cut_body;
    };
    // The servers are the program's own: a path of this run's.
    static int run = 0;
    const std::string key = "cut/" + std::to_string(++run) + "/resources.kavex-backup";
    const fs::path file = fs::path("cut") / std::to_string(run) / "resources.kavex-backup";
    std::size_t ran = 0;
    for (const Peer& peer : {Peer{"rclone", rclone().missing, rclone().port, rclone().documents, true},
                             Peer{"apache", apache().missing, apache().port, apache().documents, false}}) {
        SCOPED_TRACE(peer.name);
        if (!peer.missing.empty()) {
            std::cout << "[ SKIPPED  ] " << peer.name << ": " << peer.missing << "\n";
            continue;
        }
        ++ran;
        // After a write: apache calls its ETag weak for a second.
        auto settle = [&] {
            if (!peer.keeps_cut_body && fs::exists(peer.documents / file)) apache().age(file);
        };
        const auto beside = [&]() -> std::vector<std::string> {
            std::vector<std::string> names;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(peer.documents / file.parent_path(), ec))
                if (e.path().filename() != file.filename() && e.path().filename() != ".DAV")
                    names.push_back(e.path().filename().string());
            return names;
        };
        fakes::CutRelay relay(peer.port);
        const Remote direct = apache_remote("http://127.0.0.1:" + std::to_string(peer.port), key);
        const Remote cut = apache_remote(relay.origin(), key);
        for (const bool over_a_backup : {false, true}) {
            SCOPED_TRACE(over_a_backup ? "over a backup" : "a new object");
            if (over_a_backup) {
                auto placed = upload(direct, fetched(direct).value().version(), "the backup before");
                ASSERT_TRUE(placed) << placed.error().message();
                settle();
            }
            const RemoteVersion seen = fetched(direct).value().version();
            ASSERT_EQ(seen.exists, over_a_backup);
            std::function<bool()> put_down;
            if (peer.keeps_cut_body) {
                put_down = [&] {
                    std::error_code ec;
                    for (const auto& e : fs::directory_iterator(peer.documents / file.parent_path(), ec))
                        if (e.path().filename().string().find(".part-") != std::string::npos &&
                            fs::file_size(e.path(), ec) == kKept)
                            return true;
                    return false;
                };
            }
            relay.cut_next_put(kKept, put_down);
            auto uploaded = upload(cut, seen, mine);
            ASSERT_FALSE(uploaded);
            EXPECT_EQ(relay.cuts(), over_a_backup ? 2u : 1u);
            EXPECT_TRUE(uploaded.error().message().starts_with(kUploadBesideUnanswered)) << uploaded.error().message();
            // Where there was none, rclone's lock made an empty object, which is no backup.
            const RemoteVersion after = fetched(direct).value().version();
            if (over_a_backup) {
                EXPECT_EQ(after, seen);
            } else {
                EXPECT_TRUE(!after.exists || after.sha256 == sha256_hex("")) << *after.sha256;
            }
            settle();
            auto again = upload(cut, fetched(direct).value().version(), mine);
            ASSERT_TRUE(again) << again.error().message();
            EXPECT_EQ(fetched(direct).value().bytes, mine);
            EXPECT_EQ(beside(), std::vector<std::string>{});
            EXPECT_TRUE(read_lock_records(env.lock_records).value().empty());
            settle();
        }
    }
    if (ran == 0) GTEST_SKIP() << "neither rclone nor apache2 can run here";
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

    // s3rver knows its key pair: another key id is refused as unknown, not
    // as a missing right to list the bucket.
    Remote stranger = remote;
    stranger.access_key_id = "SOMEONE";
    auto client = build_remote_client(env).value();
    EXPECT_EQ(fx::message_of(rt.block_on(fetch_remote_backup(client, stranger, env))), kS3KeyIdUnknown);
    // A mistyped bucket is no "no backup yet": the inspection and the upload both name it.
    const Remote mistyped = s3rver_remote("backup", server.origin(), "Kavex/resources.kavex-backup");
    const std::string no_bucket = fmt::format(fmt::runtime(kS3NoSuchBucket), "backup");
    EXPECT_EQ(fx::message_of(rt.block_on(fetch_remote_backup(client, mistyped, env))), no_bucket);
    EXPECT_EQ(fx::message_of(rt.block_on(upload_backup_bytes(env, mistyped, {false, std::nullopt, std::nullopt},
                                                             std::make_shared<const std::string>("x")))),
              no_bucket);
}

// apache reads a PUT's If-Match before its body: another computer's upload
// that starts while ours is on its way passes the same check, and the later
// of the two would replace the other, both told success. Ours holds a lock
// on the object until it is done: the other upload, through the program or
// through a client that writes without taking the lock, is turned away
// (423) and told why, ours is the one kept, and the lock is given back.
TEST(RemoteRealServers, ApacheHoldsOffAnotherWriterWhileAnUploadIsOnItsWay) {
    test::remote_peers::Apache server("kavex", "dav-secret", /*concurrent=*/true);
    if (!server.missing.empty()) GTEST_SKIP() << server.missing;
    async::Runtime rt{2, 2};
    async::Runtime other_rt{2, 2};  // the other computer's
    RemoteEnv env{http::Network{rt.executor()}, {}, &real_clock()};
    RemoteEnv other_env{http::Network{other_rt.executor()}, {}, &real_clock()};
    fakes::CutRelay relay(server.port);
    const std::string key = "slow/resources.kavex-backup";
    const Remote direct = apache_remote(server.origin(), key);
    const Remote slow = apache_remote(relay.origin(), key);
    const fs::path file = server.documents / key;
    auto client = build_remote_client(env).value();
    auto version = [&] { return rt.block_on(fetch_remote_backup(client, direct, env)).value().version(); };
    auto upload = [&](const Remote& r, const RemoteVersion& seen, std::string bytes) {
        return rt.block_on(upload_backup_bytes(env, r, seen, std::make_shared<const std::string>(std::move(bytes))));
    };
    std::string mine(256 * 1024, '\0');
    for (std::size_t i = 0; i < mine.size(); ++i) mine[i] = static_cast<char>('a' + i % 26);
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "over a backup" : "a new object");
        if (existed) {
            ASSERT_TRUE(upload(direct, version(), "the backup before"));
            server.age(key);
        }
        const RemoteVersion seen = version();
        ASSERT_EQ(seen.exists, existed);
        Result<RemoteTransfer> theirs = fail(KavexError(ErrorCode::INTERNAL, "not run"));
        std::optional<int> lockless_status;
        relay.hold_next_put(4096, [&] {
            theirs = other_rt.block_on(upload_backup_bytes(other_env, direct, seen,
                                                           std::make_shared<const std::string>("their backup")));
            http::Request put;
            put.method = http::Method::Put;
            put.url = validate_remote_target(direct).value().href();
            put.headers = {{"authorization", "Basic " + base64_encode("kavex:dav-secret")},
                           seen.exists ? http::Header{"if-match", *seen.etag} : http::Header{"if-none-match", "*"}};
            put.body = "a lockless write";
            auto c = http::Client::create(http::Network{other_rt.executor()}, {}).value();
            if (auto answered = c.fetch_sync(std::move(put))) lockless_status = answered->status();
        });
        auto ours = upload(slow, seen, mine);
        ASSERT_TRUE(ours) << ours.error().message();
        ASSERT_FALSE(theirs);
        EXPECT_TRUE(theirs.error().message().starts_with("WebDAV 服务器上的远端备份正被锁定（HTTP 423）"))
            << theirs.error().message();
        EXPECT_EQ(theirs.error().reason(), "busy");
        EXPECT_EQ(lockless_status, 423);
        EXPECT_EQ(fx::read_file(file), mine);
        // Given back: the next upload takes its own lock.
        server.age(key);
        auto next = upload(direct, version(), "the next backup");
        EXPECT_TRUE(next) << next.error().message();
        server.age(key);
    }
}

// S3 object keys with each of the bytes a URL path keeps as they are, on
// s3rver: written, read back and found under their own name.
TEST(RemoteRealServers, S3rverTakesKeysWithSubDelimiters) {
    auto& server = s3rver();
    if (!server.missing.empty()) GTEST_SKIP() << server.missing;
    async::Runtime rt{2, 2};
    RemoteEnv env{http::Network{rt.executor()}, {}, &real_clock()};
    auto client = build_remote_client(env).value();
    const std::string specials = "!$&'(*+,;:=@[^|";
    // New objects each run: s3rver answers a PUT before its file is written,
    // so an object written over at once may still read as the one before.
    static int run = 0;
    const std::string folder = "specials/" + std::to_string(++run) + "/";
    std::vector<std::string> keys;
    for (char c : specials) keys.push_back(folder + "a" + c + "b.kavex-backup");
    keys.push_back(folder + specials + " é~/r.kavex-backup");
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        const Remote remote = s3rver_remote("backups", server.origin(), key);
        const std::string bytes = "backup at " + key;
        auto before = rt.block_on(fetch_remote_backup(client, remote, env));
        ASSERT_TRUE(before) << before.error().message();
        auto uploaded =
            rt.block_on(upload_backup_bytes(env, remote, before->version(), std::make_shared<const std::string>(bytes)));
        ASSERT_TRUE(uploaded) << uploaded.error().message();
        auto read = rt.block_on(fetch_remote_backup(client, remote, env, FetchedBody::bytes));
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(read->bytes, bytes);
    }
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
    EXPECT_TRUE(fx::message_of(rt.block_on(fetch_remote_backup(client, virtual_hosted, env))).starts_with(kFetchTransportFailed));
}

}  // namespace
}  // namespace kavex::backup
