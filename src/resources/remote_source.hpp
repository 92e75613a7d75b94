#pragma once
// The GitHub source of a remote skill: the checks of its repository text,
// reference and folder, and the form of a commit id. The texts are kept as
// the caller gave them wherever a source is stored or shown; the owner and
// repository names exist only while an operation runs.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "resources/skill_origin.hpp"

namespace kavex::resources {

// The repository's web address is recognised with exactly this prefix.
inline constexpr std::string_view kGithubWebPrefix = "https://github.com/";

inline constexpr std::string_view kRepositoryInvalid = "请填写公开 GitHub 仓库地址或 owner/repo。";
inline constexpr std::string_view kReferenceInvalid = "Git 引用无效。";
inline constexpr std::string_view kSkillSubdirInvalid = "技能子目录只能包含普通目录名，不能包含父目录或 Git 内部路径。";

struct RepositoryName {
    std::string owner;
    std::string name;
};

// The repository (owner/repo or its web address), the reference (at most 200
// bytes, no control character) and the folder (plain folder names) checked
// in that order; the first failure is returned.
Result<RepositoryName> parse_remote_source(const RemoteSource& source);

// A segment of a '/'-separated sub-path that is empty, longer than 100 bytes,
// ".", "..", ".git" or holds a byte other than an ASCII letter, digit, "-",
// "." or "_".
bool has_invalid_skill_path_segment(std::string_view sub_path);

// The text without every '/' at either end.
std::string_view trim_slashes(std::string_view text) noexcept;

// Exactly 40 hexadecimal digits, either case.
bool is_commit_id(std::string_view text) noexcept;

}  // namespace kavex::resources
