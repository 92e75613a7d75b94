// The fetch rules and the verified download against a TLS server on loopback.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "install/artifact_download.hpp"
#include "install/tests/install_test_support.hpp"
#include "platform/file.hpp"

using namespace kavex;
using namespace kavex::install;
using namespace kavex::install_test;
using kavex::fakes::Reply;
using kavex::fakes::ScriptedServer;
using kavex::fakes::Segment;
namespace fs = std::filesystem;

namespace {

// The hex form of an integrity string: a prefix naming the algorithm, then the digest in hex. The
// SHA-512 form used further down carries base64 instead.
std::string integrity_of(const std::string& bytes) { return "sha256hex-" + sha256_hex(bytes); }

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order of the members matters: net takes its CA from server's PKI while it is being
// constructed, so server must be declared first. Each test gets its own server, runtime and
// folder.
class Download : public ::testing::Test {
protected:
    ScriptedServer server{ScriptedServer::Options{true, std::nullopt}};
    Net net{server.pki().ca_cert_pem};
    kavex::test::TempDir dir;

    Result<http::Response> get(const std::string& url, std::chrono::nanoseconds limit = 5s) {
        auto c = net.client();
        return net.run(https_get(c, url, limit));
    }
    Status download(const std::string& url, const fs::path& dest, const std::string& digest, FetchLimits limits = {},
                    std::vector<InstallProgress>* reports = nullptr) {
        auto c = net.client(limits);
        // The sink keeps only the pointer to the caller's vector. That is enough because net.run
        // blocks until the download has ended, before this function returns.
        ProgressSink sink = [reports](const InstallProgress& p) {
            if (reports) reports->push_back(p);
        };
        return net.run(download_verified_artifact(c, url, dest, digest, sink));
    }
};

}  // namespace

TEST_F(Download, RequestUrlsMustBeHttpsWithoutCredentialsQueryOrFragment) {
    server.set_handler([](const auto&) { return Reply::text(200, "ok"); });
    const std::string https = server.url("/a");
    const std::string http = "http://127.0.0.1:" + std::to_string(server.port()) + "/a";
    const std::string with_user = "https://u@127.0.0.1:" + std::to_string(server.port()) + "/a";
    // The last URL ends in a bare question mark: an empty query counts as a query and is refused
    // like a filled one.
    for (const auto& url : {http, with_user, https + "?q=1", https + "#f", https + "?"}) {
        auto r = get(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().code(), ErrorCode::DOWNLOAD_FAILED);
        EXPECT_EQ(r.error().message(), "requests require HTTPS without credentials, query or fragment") << url;
    }
    EXPECT_EQ(get("not a url").error().message(), "request URL is malformed");
    // None of the refused URLs reached the server, so the rules are applied before anything is
    // sent, not to the reply.
    EXPECT_EQ(server.request_count(), 0u);
    auto ok = get(https);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->status(), 200);
}

TEST_F(Download, OnlyTheFinalUrlOfARedirectChainIsChecked) {
    // The second server shares the first one's PKI, so the client trusts its certificate and the
    // refusal of "/away" can only come from the redirect rule.
    ScriptedServer other{ScriptedServer::Options{true, server.pki()}};
    other.set_handler([](const auto&) { return Reply::text(200, "elsewhere"); });
    server.set_handler([&](const fakes::RecordedRequest& r) {
        if (r.target == "/away") return Reply::redirect(302, other.url("/x"));
        // A redirect that stays on the same server is followed to its end and gives the final
        // reply.
        if (r.target == "/back") return Reply::redirect(302, server.url("/done"));
        if (r.target == "/missing") return Reply::text(404, "no");
        return Reply::text(200, "done");
    });
    auto away = get(server.url("/away"));
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().message(), "request redirect resolved to an unsafe URL");
    auto back = get(server.url("/back"));
    ASSERT_TRUE(back) << back.error().display();
    // A 404 is an answer; the caller judges it.
    auto missing = get(server.url("/missing"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status(), 404);
}

TEST_F(Download, TheHeadWaitAndTheTextBodyHaveTheirLimits) {
    server.set_handler([](const fakes::RecordedRequest& r) {
        if (r.target == "/slow-head") return Reply::hanging();
        Reply slow = Reply::text(200, "");
        slow.framing = Reply::Framing::Chunked;
        // The head and "a" go out at once and "b" three seconds later. The request itself
        // therefore succeeds, and it is the 300 ms given to read_text_body that runs out.
        slow.body = {Segment{"a", 0ms}, Segment{"b", 3000ms}};
        if (r.target == "/slow-body") return slow;
        if (r.target == "/bad-utf8") return Reply::text(200, "ok\xff");
        return Reply::text(200, std::string(100, 'x'));
    });
    auto head = get(server.url("/slow-head"), 300ms);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(), "HTTP request timed out");

    auto read = [&](const std::string& path, std::uint64_t cap) {
        auto c = net.client();
        // The coroutine captures nothing and takes its arguments by value: parameters are kept in
        // the coroutine's frame, while captures would live in the temporary lambda object and be
        // gone if the task outlived it.
        return net.run([](InstallClient c, std::string url, std::uint64_t cap) -> async::Task<Result<std::string>> {
            auto r = co_await https_get(c, url, 5s);
            if (!r) co_return fail(std::move(r.error()));
            co_return co_await read_text_body(std::move(*r), 300ms, cap);
        }(std::move(c), server.url(path), cap));
    };
    EXPECT_EQ(read("/slow-body", 1000).error().message(), "HTTP response timed out");
    // The cap is inclusive: a body of 100 bytes passes with a cap of 100 and fails with 99.
    EXPECT_EQ(read("/text", 100).value(), std::string(100, 'x'));
    EXPECT_EQ(read("/text", 99).error().message(), "HTTP response is too large");
    auto bad = read("/bad-utf8", 1000);
    ASSERT_FALSE(bad);
    // In "ok\xff" the bytes at 0 and 1 are valid, so the error must name index 2, the first bad
    // byte.
    EXPECT_NE(bad.error().message().find("index 2"), std::string::npos) << bad.error().message();
}

// An empty result means that the redirect may be followed; otherwise the text is the reason for
// refusing. Unlike the rule for plain requests, a query is allowed here.
TEST(DesktopRedirect, SafetyComesBeforeTheCount) {
    auto u = [](const char* s) { return url::parse(s).value(); };
    EXPECT_EQ(desktop_redirect_policy(u("https://a.example/x?q=1"), 9), std::nullopt);
    EXPECT_EQ(desktop_redirect_policy(u("https://a.example:8443/x"), 1), std::nullopt);
    // The count is refused from 10 on, as 9 still passes above. The unsafe URLs below use the same
    // count of 10 and must still give the unsafe text, which proves that the URL is judged first.
    EXPECT_EQ(desktop_redirect_policy(u("https://a.example/x"), 10), "Too many Desktop download redirects");
    for (const char* bad : {"http://a.example/x", "https://u:p@a.example/", "https://a.example/#f"})
        EXPECT_EQ(desktop_redirect_policy(u(bad), 10), "Unsafe Desktop download redirect") << bad;
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST_F(Download, AVerifiedArtifactReplacesTheDestinationAndLeavesNothingBeside) {
    const std::string bytes(300'000, 'z');
    // The handler owns its copy: the server may still be sending when the body ends.
    // "/pkg" paces its body; "/at-once" sends it whole, for the forms of the digest.
    server.set_handler([bytes](const fakes::RecordedRequest& request) {
        Reply r = Reply::text(200, "", "application/octet-stream");
        if (request.target != "/pkg") {
            r.body.push_back(Segment{bytes, 0ms});
            return r;
        }
        // Six pieces of 50,000 bytes make up the 300,000, the last starting at offset 250,000.
        // With 600 ms before each piece the body needs about 3.6 s, well beyond the 2 s allowed
        // for the head.
        for (int i = 0; i < 6; ++i) r.body.push_back(Segment{bytes.substr(static_cast<std::size_t>(i) * 50'000, 50'000), 600ms});
        return r;
    });
    const fs::path dest = dir / "cache" / "node-v1-x64.msi";
    kavex::test::write_file(dest, "old package");
    // The partial file takes the destination's name with its extension replaced by .part. One left
    // by an earlier run must neither block the download nor end up in the result.
    kavex::test::write_file(dir / "cache" / "node-v1-x64.part", "stale partial");
    FetchLimits limits;
    // Shorter than the 600 ms between pieces, so that reports come while the body is still
    // arriving.
    limits.report_every = 100ms;
    // The body takes longer than the wait for the head may: a download that
    // still receives data is not cut by it.
    limits.artifact_head = 2s;
    std::vector<InstallProgress> reports;
    // The digest in upper case is the same digest.
    std::string upper = sha256_hex(bytes);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto done = download(server.url("/pkg"), dest, "sha256hex-" + upper, limits, &reports);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(read_all(dest), bytes);
    EXPECT_FALSE(fs::exists(dir / "cache" / "node-v1-x64.part"));
    EXPECT_FALSE(fs::exists(dir / "cache" / "node-v1-x64.previous"));
    // At least one "download" report and the closing "verified" one; the exact number depends on
    // timing and is left open.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.back().stage, "verified");
    EXPECT_EQ(reports.back().downloaded, bytes.size());
    EXPECT_EQ(reports.back().total, bytes.size());
    // The bound is written as i + 1 < size so that the last report, checked above, is left out.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].stage, "download");
        EXPECT_LT(reports[i].downloaded, bytes.size());  // never a final "download" at 100 %
    }

    // The SHA-512 form.
    Sha512 h;
    h.update(bytes);
    auto d = h.finish();
    // This form encodes the raw digest bytes in base64; encoding the hex text would give a
    // different string and a mismatch.
    const std::string sri = "sha512-" + base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    EXPECT_TRUE(download(server.url("/at-once"), dir / "other.bin", sri));
    // The same file is checked against both forms, so the algorithm is chosen by the prefix of the
    // integrity string and not by how the file was downloaded.
    EXPECT_TRUE(file_matches_integrity(dir / "other.bin", sri));
    EXPECT_TRUE(file_matches_integrity(dir / "other.bin", integrity_of(bytes)));
    EXPECT_FALSE(file_matches_integrity(dir / "other.bin", integrity_of("different")));
}

TEST_F(Download, FailuresLeaveTheDestinationAsItWasAndNoPartialFile) {
    const std::string bytes = "package bytes";
    server.set_handler([&](const fakes::RecordedRequest& r) {
        if (r.target == "/500") return Reply::text(500, "down");
        if (r.target == "/short") {
            Reply s = Reply::text(200, std::string(900, 'a'));
            // 1000 bytes are announced, 900 are sent and the connection is closed, so the failure
            // is reported as a size mismatch before any digest could explain it.
            s.content_length = "1000";
            s.close = true;
            return s;
        }
        if (r.target == "/huge") {
            Reply h = Reply::text(200, "", "application/octet-stream");
            // This is 2^31 + 1 bytes. As no body follows, the refusal has to come from the
            // announced length alone.
            h.content_length = "2147483649";  // announced, never sent
            h.close = true;
            return h;
        }
        if (r.target == "/stall") {
            Reply s = Reply::text(200, "");
            s.framing = Reply::Framing::Chunked;
            // The second piece comes after 5 s. With a stall limit of 300 ms the wait for it
            // fails, long before the server goes on.
            s.body = {Segment{"a", 0ms}, Segment{"b", 5000ms}};
            return s;
        }
        return Reply::text(200, bytes);
    });
    const fs::path dest = dir / "pkg.msi";
    // Written once, before the loop: every case must leave this content for the next one, so a
    // single case that touched it would show.
    kavex::test::write_file(dest, "previous content");
    FetchLimits short_stall;
    short_stall.artifact_stall = 300ms;
    struct Case {
        std::string path;
        std::string digest;
        FetchLimits limits;
        ErrorCode code;
        std::string message;
    } cases[] = {
        {"/pkg", integrity_of("something else"), {}, ErrorCode::CHECKSUM_MISMATCH, "sha256 integrity mismatch"},
        {"/pkg", "sha512-AAAA", {}, ErrorCode::CHECKSUM_MISMATCH, "sha512 integrity mismatch"},
        {"/pkg", "md5-abc", {}, ErrorCode::CHECKSUM_MISMATCH, std::string(kDigestMissing)},
        {"/500", integrity_of(bytes), {}, ErrorCode::DOWNLOAD_FAILED, "status 500 Internal Server Error"},
        {"/short", integrity_of(bytes), {}, ErrorCode::DOWNLOAD_FAILED, "download size mismatch: expected 1000 bytes, got 900"},
        {"/huge", integrity_of(bytes), {}, ErrorCode::DOWNLOAD_FAILED, "download exceeds the maximum supported artifact size"},
        {"/stall", integrity_of(bytes), short_stall, ErrorCode::DOWNLOAD_FAILED, "download stalled for 30 s"},
    };
    for (const auto& c : cases) {
        // Put back for each case, since most of them remove it.
        kavex::test::write_file(dir / "pkg.part", "stale");
        auto r = download(server.url(c.path), dest, c.digest, c.limits);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().code(), c.code) << c.path;
        EXPECT_EQ(r.error().message(), c.message) << c.path;
        EXPECT_EQ(read_all(dest), "previous content") << c.path;
        // A refusal before the request leaves a stale partial file; every later failure removes it.
        EXPECT_EQ(fs::exists(dir / "pkg.part"), c.message == kDigestMissing) << c.path;
    }
    // Near the deadline a wait that runs out is the total limit, not a stall.
    FetchLimits near_end;
    // Only the total is shortened and the stall limit keeps its default. The next piece is due
    // after 5 s, so the 400 ms total ends the wait first.
    near_end.artifact_total = 400ms;
    EXPECT_EQ(download(server.url("/stall"), dest, integrity_of(bytes), near_end).error().message(),
              "download exceeded the total time limit");
}

// The digests given are those of the served bytes, so without the check on the partial path both
// downloads would have nothing else to fail on.
TEST_F(Download, APartialPathThatIsALinkOrAFolderIsRefused) {
    server.set_handler([](const auto&) { return Reply::text(200, "x"); });
    const fs::path target = dir / "elsewhere";
    kavex::test::write_file(target, "keep me");
    fs::create_symlink(target, dir / "a.part");
    auto linked = download(server.url("/x"), dir / "a.msi", integrity_of("x"));
    EXPECT_EQ(linked.error().message(), "refusing to write through a symlinked partial download");
    // Had the link been followed, the downloaded "x" would have replaced this text.
    EXPECT_EQ(read_all(target), "keep me");
    fs::create_directories(dir / "b.part");
    EXPECT_EQ(download(server.url("/x"), dir / "b.msi", integrity_of("x")).error().message(),
              "refusing to write through a non-regular partial download");
    // The refusal also leaves the folder in place: what was not a partial file is not cleaned
    // away.
    EXPECT_TRUE(fs::is_directory(dir / "b.part"));
}

// The function returns its error, if there is one, so a false result means success here.
TEST(ReplaceKeepingPrevious, AFailedMovePutsTheOldFileBack) {
    kavex::test::TempDir dir;
    kavex::test::write_file(dir / "new.part", "new");
    kavex::test::write_file(dir / "dest.msi", "old");
    // The old file is set aside as dest.previous during the move and removed once the new one is
    // in place.
    EXPECT_FALSE(replace_keeping_previous(dir / "new.part", dir / "dest.msi"));
    EXPECT_EQ(read_all(dir / "dest.msi"), "new");
    EXPECT_FALSE(fs::exists(dir / "dest.previous"));
    // The source is gone: the move fails and the destination is restored.
    EXPECT_TRUE(replace_keeping_previous(dir / "missing.part", dir / "dest.msi"));
    EXPECT_EQ(read_all(dir / "dest.msi"), "new");
    // This check has the opposite sense: true means that the size is accepted. Without an
    // announced length there is nothing to compare, so 5 bytes pass.
    EXPECT_TRUE(check_download_size(std::nullopt, 5));
    EXPECT_TRUE(check_download_size(5, 5));
}
