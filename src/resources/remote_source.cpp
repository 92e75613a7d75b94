#include "resources/remote_source.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kavex::resources {

namespace {

bool is_repository_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool repository_piece(std::string_view piece) noexcept {
    return !piece.empty() && piece.size() <= 100 && std::all_of(piece.begin(), piece.end(), is_repository_byte);
}

bool has_control_character(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = utf8_next(text, i);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    }
    return false;
}

}  // namespace

std::string_view trim_slashes(std::string_view text) noexcept {
    while (text.starts_with('/')) text.remove_prefix(1);
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

bool has_invalid_skill_path_segment(std::string_view sub_path) {
    while (true) {
        const auto cut = sub_path.find('/');
        const std::string_view segment = sub_path.substr(0, cut);
        if (segment == "." || segment == ".." || segment == ".git" || !repository_piece(segment)) return true;
        if (cut == std::string_view::npos) return false;
        sub_path.remove_prefix(cut + 1);
    }
}

Result<RepositoryName> parse_remote_source(const RemoteSource& source) {
    std::string_view repository = trim_unicode_space(source.repository);
    while (repository.ends_with('/')) repository.remove_suffix(1);
    while (repository.ends_with(".git")) repository.remove_suffix(4);
    if (repository.starts_with(kGithubWebPrefix)) repository.remove_prefix(kGithubWebPrefix.size());
    const auto slash = repository.find('/');
    if (slash == std::string_view::npos) return refuse(kRepositoryInvalid, RefusalReason::input_invalid);
    RepositoryName out{std::string(repository.substr(0, slash)), std::string(repository.substr(slash + 1))};
    if (!repository_piece(out.owner) || !repository_piece(out.name))
        return refuse(kRepositoryInvalid, RefusalReason::input_invalid);

    if (source.reference.size() > 200 || has_control_character(source.reference))
        return refuse(kReferenceInvalid, RefusalReason::input_invalid);

    const std::string_view path = trim_slashes(source.path);
    if (path.size() > 500 || (!path.empty() && has_invalid_skill_path_segment(path)))
        return refuse(kSkillSubdirInvalid, RefusalReason::input_invalid);
    return out;
}

bool is_commit_id(std::string_view text) noexcept {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace kavex::resources
