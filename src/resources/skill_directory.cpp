/*
 * Turns a typed query into one search request and the reply into hits that can be installed. The
 * query and offset are checked before a client is built, the reply body goes through the same
 * capped reader as the GitHub downloads, and each examined entry is then converted on its own, so
 * an unusable entry is dropped without failing the search.
 */
#include "resources/skill_directory.hpp"

#include "core/digest.hpp"
#include "core/http/refusal.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "resources/remote_source.hpp"
#include "resources/skill_tree.hpp"

namespace kavex::resources {

namespace {

// Covers the C0 controls, DEL and the C1 range, so U+0085 counts as a control although its UTF-8
// form is two bytes.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

std::string without_controls(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // utf8_next moves i past the character; the bytes from start to i are then copied as they
        // came.
        if (!is_control(utf8_next(text, i))) out.append(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<SkillRegistryEntry> convert_directory_entry(const api::SkillDirectoryEntry& entry) {
    RemoteSource source{entry.source, "", ""};
    auto repository = parse_remote_source(source);
    if (!repository || repository->owner.find('.') != std::string::npos) return std::nullopt;
    if (!is_skill_folder_name(entry.skill_id)) return std::nullopt;
    SkillRegistryEntry out;
    // The digest takes the source and skill id as received, so a changed display name leaves the
    // id as it was.
    out.id = sha256_hex(entry.source + ":" + entry.skill_id);
    // Controls go before the cut, so they use up none of the 160 characters.
    out.name = take_chars(without_controls(entry.name), 160);
    out.skill_id = entry.skill_id;
    out.installs = entry.installs;
    out.source = std::move(source);
    return out;
}

SkillSearchResult collect_skill_search_result(const api::SkillDirectoryResponse& reply, std::uint64_t offset) {
    SkillSearchResult out;
    // The bound counts entries looked at, not hits: if 10 of the first 50 are dropped, 40 remain
    // and the 51st is not tried.
    for (std::size_t i = 0; i < reply.skills.size() && i < kDirectoryEntriesExamined; ++i)
        if (auto hit = convert_directory_entry(reply.skills[i])) out.skills.push_back(std::move(*hit));
    out.total = reply.count;
    out.offset = offset;
    return out;
}

async::Task<Result<SkillSearchResult>> search_skill_directory(SkillReach reach, boost::asio::any_io_executor executor,
                                                              std::string query, std::uint64_t offset) {
    const std::string trimmed(trim_unicode_space(query));
    bool controls = false;
    // The loop has no step of its own; utf8_next advances i.
    for (std::size_t i = 0; i < trimmed.size();) controls |= is_control(utf8_next(trimmed, i));
    if (utf8_length(trimmed) < 2 || trimmed.size() > 200 || controls || offset > kDirectoryMaxOffset)
        co_return refuse("请输入 2 至 200 字符的技能名称，分页偏移不能超过 10000。", RefusalReason::input_invalid);
    if (reach.directory.empty()) co_return refuse(kNoSkillDirectory, RefusalReason::unsupported);

    auto url = url::Url::parse(reach.directory + "/api/search");
    if (!url) co_return refuse("无法创建技能目录查询。", RefusalReason::system_unavailable);
    // Form encoding keeps a '&' or '=' typed in the query inside the value of q.
    url->set_query(url::form_urlencode_pairs({{"q", trimmed}, {"limit", "20"}, {"offset", std::to_string(offset)}}));

    auto client = skill_client(reach, executor, reach.directory_timeout, "无法初始化技能目录查询。");
    if (!client) co_return std::unexpected(std::move(client).error());

    auto answer = co_await client->send(http::Request::get(*url));
    if (!answer)
        co_return fail(http::unreachable_refusal("无法连接 " + url->host() + "，请稍后重试或使用 GitHub 安装入口。",
                                                 url->host(), answer.error()));
    auto body = co_await read_capped_response_body(*answer, kDirectoryReplyMax);
    if (!body) co_return std::unexpected(std::move(body).error());
    auto reply = json::parse_text<api::SkillDirectoryResponse>(*body);
    if (!reply) co_return refuse("技能目录返回了无法识别的格式。", RefusalReason::remote_failed);
    co_return collect_skill_search_result(*reply, offset);
}

}  // namespace kavex::resources
