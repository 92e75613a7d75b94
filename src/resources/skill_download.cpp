/*
 * Fetches a repository archive in two requests: the first turns a reference into a commit id, the
 * second asks for the archive of exactly that commit. Both use one client and read their answers
 * through the capped reader, which is also what the directory search uses. Any failure ends the
 * download with a refusal or error, so a caller gets either the commit and all its bytes or
 * nothing.
 */
#include "resources/skill_download.hpp"

#include <fmt/format.h>

#include "core/http/refusal.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "resources/remote_source.hpp"

namespace kavex::resources {

namespace {

constexpr std::string_view kTooLarge = "远程内容超出大小限制。";

// GET /repos/{owner}/{repo}/commits/{reference}, each value one path segment.
std::optional<std::string> commit_url(const SkillReach& reach, const RepositoryName& repository,
                                      std::string_view reference) {
    // The path is built segment by segment instead of by joining text, so the slash in a branch
    // named feature/x does not start a new segment. An empty last segment, as a base ending in '/'
    // has, is dropped first so that it does not end up before "repos".
    auto url = url::Url::parse(reach.github_api);
    if (!url) return std::nullopt;
    url->pop_path_segment_if_empty();
    for (std::string_view segment : {std::string_view("repos"), std::string_view(repository.owner),
                                     std::string_view(repository.name), std::string_view("commits"), reference})
        if (!url->push_path_segment(segment)) return std::nullopt;
    return url->href();
}

// The host a request went to, for the window to name when it did not answer.
std::string host_of(std::string_view href) {
    auto url = url::Url::parse(href);
    return url ? url->host() : std::string();
}

}  // namespace

SkillReach site_skill_reach(const SiteConfig& site) {
    SkillReach reach;
    if (site.skill_directory_url) {
        // The directory search appends "/api/search" to this origin, so a slash left here would be
        // doubled. A setting of nothing but spaces and slashes ends up empty, which means no
        // directory.
        std::string_view origin = trim_unicode_space(*site.skill_directory_url);
        while (origin.ends_with('/')) origin.remove_suffix(1);
        reach.directory = std::string(origin);
    }
    return reach;
}

Result<http::Client> skill_client(const SkillReach& reach, boost::asio::any_io_executor executor,
                                  std::chrono::milliseconds timeout, std::string_view failure) {
    http::ClientConfig config;
    config.user_agent = std::string(kSkillUserAgent);
    config.total_timeout = timeout;
    // A 3xx answer therefore comes back as it is, and read_capped_response_body refuses it for its
    // status.
    config.redirects = http::RedirectPolicy::none();
    config.proxy.mode = http::ProxyMode::System;
    auto client = http::Client::create(http::network_of(reach, std::move(executor)), config);
    if (!client) return refuse(failure, RefusalReason::system_unavailable);
    return std::move(*client);
}

async::Task<Result<std::string>> read_capped_response_body(http::Response& response, std::uint64_t limit) {
    if (response.status() < 200 || response.status() > 299)
        co_return fail(
            refusal_error(fmt::format("GitHub 下载失败（HTTP {}）。", response.status()), RefusalReason::remote_failed)
                .with_param("status", json::Value::from_i64(response.status())));
    // The declared length allows a refusal before any of the body is read. A reply may carry no
    // length, so the loop below counts the bytes as well.
    if (auto length = response.head().content_length(); length && *length > limit)
        co_return refuse(kTooLarge, RefusalReason::too_large);
    std::string body;
    while (true) {
        auto chunk = co_await response.next_chunk();
        if (!chunk) co_return refuse("远程下载中断，请重试。", RefusalReason::remote_failed);
        // An empty chunk marks the end of the body.
        if (chunk->empty()) break;
        // Tested before appending, so the collected body does not grow past the limit. A body of
        // exactly limit bytes passes: with a limit of 10 and 8 bytes held, a chunk of 2 is taken
        // and one of 3 refused.
        if (body.size() + chunk->size() > limit) {
            response.stop();
            co_return refuse(kTooLarge, RefusalReason::too_large);
        }
        body += *chunk;
    }
    co_return body;
}

Result<std::string> read_commit_answer(std::string_view body) {
    auto parsed = json::parse_json_value(body);
    if (!parsed) return fail(internal_error(parsed.error().display()));
    const json::Value* sha = parsed->get("sha");
    // The order matters: presence and type are tested before as_str reads the value. The id later
    // becomes part of the archive's address, so text of any other shape stops here.
    if (sha == nullptr || !sha->is_string() || !is_commit_id(sha->as_str()))
        return refuse("GitHub 未返回有效提交编号。", RefusalReason::remote_failed);
    return std::string(sha->as_str());
}

async::Task<Result<DownloadedArchive>> download_remote_skill_archive(SkillReach reach,
                                                                     boost::asio::any_io_executor executor,
                                                                     RemoteSource source,
                                                                     std::optional<std::string> expected_commit) {
    const RepositoryName repository = CO_TRY(parse_remote_source(source));
    const http::Client client = CO_TRY(skill_client(reach, executor, reach.github_timeout, "无法初始化 GitHub 下载。"));

    std::string reference(trim_unicode_space(source.reference));
    // HEAD stands for the repository's default branch; a reference of only spaces ends up here
    // too.
    if (reference.empty()) reference = "HEAD";
    auto url = commit_url(reach, repository, reference);
    if (!url) co_return refuse("无法连接 GitHub。", RefusalReason::system_unavailable);
    auto answer = co_await client.send(http::Request::get(*url));
    if (!answer) co_return fail(http::unreachable_refusal("无法连接 GitHub。", host_of(*url), answer.error()));
    auto reply = co_await read_capped_response_body(*answer, kCommitReplyMax);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    DownloadedArchive out;
    out.commit = CO_TRY(read_commit_answer(*reply));
    // The texts are compared exactly, so the caller has to pass the commit as an earlier answer
    // gave it.
    if (expected_commit && *expected_commit != out.commit)
        co_return refuse("远程分支已变化，请重新预览后安装。", RefusalReason::changed_meanwhile);

    // Asking by commit and not by reference means a branch that moves between the two requests
    // cannot change what is downloaded.
    const std::string archive_url =
        reach.github_archive + "/" + repository.owner + "/" + repository.name + "/tar.gz/" + out.commit;
    auto archive = co_await client.send(http::Request::get(archive_url));
    if (!archive)
        co_return fail(http::unreachable_refusal("无法下载 GitHub 技能归档。", host_of(archive_url), archive.error()));
    auto bytes = co_await read_capped_response_body(*archive, kArchiveDownloadMax);
    if (!bytes) co_return std::unexpected(std::move(bytes).error());
    out.bytes = std::move(*bytes);
    co_return out;
}

}  // namespace kavex::resources
