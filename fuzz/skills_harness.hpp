#pragma once
// The remote and local skill readers' fuzz harness: a SKILL.md's front
// matter, the skill directory's search answer and GitHub's answer to a commit
// request. Input: the three texts separated by NUL, in that order, then the
// search's offset in the bytes that are left.
//
// Checked: nothing crashes; the front matter's name and description keep to
// 160 and 600 characters, stay UTF-8 when the text is, and are the defaults
// unless the text opens with "---"; a search answer yields at most 50 hits,
// each naming a GitHub repository (owner without a dot), a well-formed skill
// id and its digest, with a name of at most 160 characters and no control
// character, and the result writes back to itself; a commit is 40
// hexadecimal digits taken as given, and a refusal is the documented one,
// headlined as an answer that cannot be used.

#include <string>
#include <string_view>

#include "api/records.hpp"
#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_input.hpp"
#include "resources/remote_source.hpp"
#include "resources/skill_directory.hpp"
#include "resources/skill_download.hpp"
#include "resources/skill_tree.hpp"

namespace kavex::fuzz {

namespace skills_detail {

inline bool front_matter(std::string_view text) {
    const resources::SkillFrontMatter got = resources::parse_skill_front_matter(text, "demo");
    if (utf8_length(got.name) > 160 || utf8_length(got.description) > 600 || got.name.empty()) return false;
    if (json::valid_utf8(text) && (!json::valid_utf8(got.name) || !json::valid_utf8(got.description))) return false;
    const bool opens = text.find("---") != std::string_view::npos;
    return opens || (got.name == "demo" && got.description.empty());
}

inline bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = utf8_next(text, i);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    }
    return false;
}

inline bool search_answer(std::string_view body, std::uint64_t offset) {
    auto reply = json::parse_text<api::SkillDirectoryResponse>(body);
    if (!reply) return !reply.error().message.empty();
    const resources::SkillSearchResult result = resources::collect_skill_search_result(*reply, offset);
    if (result.skills.size() > resources::kDirectoryEntriesExamined || result.skills.size() > reply->skills.size() ||
        result.total != reply->count || result.offset != offset)
        return false;
    for (const auto& hit : result.skills) {
        auto repository = resources::parse_remote_source(hit.source);
        if (!repository || repository->owner.find('.') != std::string::npos) return false;
        if (!hit.source.reference.empty() || !hit.source.path.empty() || !resources::is_skill_folder_name(hit.skill_id))
            return false;
        if (hit.id != sha256_hex(hit.source.repository + ":" + hit.skill_id)) return false;
        if (utf8_length(hit.name) > 160 || has_control(hit.name)) return false;
    }
    auto text = json::to_compact(result);
    if (!text) return false;
    auto back = json::parse_text<resources::SkillSearchResult>(*text);
    return back && *back == result;
}

inline bool commit_answer(std::string_view body) {
    auto commit = resources::read_commit_answer(body);
    if (!commit) {
        const KavexError& e = commit.error();
        if (e.message().empty()) return false;
        if (e.code() == ErrorCode::INTERNAL) return e.params().empty();
        return e.message() == "GitHub 未返回有效提交编号。" && e.reason() == "remote_failed" && e.params().size() == 1;
    }
    if (commit->size() != 40 || !resources::is_commit_id(*commit)) return false;
    for (char c : *commit)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    auto parsed = json::parse_json_value(body);
    const json::Value* sha = parsed ? parsed->get("sha") : nullptr;
    return sha && sha->is_string() && sha->as_str() == *commit;
}

}  // namespace skills_detail

inline bool skills_one_input(std::string_view bytes) {
    InputCursor in(bytes);
    const std::string_view manifest = in.until('\0');
    const std::string_view search = in.until('\0');
    const std::string_view commit = in.until('\0');
    std::uint64_t offset = 0;
    for (char c : in.rest().substr(0, 2)) offset = offset << 8 | static_cast<std::uint8_t>(c);
    return skills_detail::front_matter(manifest) && skills_detail::search_answer(search, offset) &&
           skills_detail::commit_answer(commit);
}

}  // namespace kavex::fuzz
