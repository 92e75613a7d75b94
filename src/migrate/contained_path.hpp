#pragma once
// Keeps a target inside the Codex home: every component below the home must
// be a plain name, and no folder on the way may be a link, so that a write
// meant for Codex's store never lands elsewhere. Two families of callers word
// the same refusals differently (thread recovery and the index layer, the
// provider migration), so the walk is shared and the texts are not.

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kavex::migrate {

namespace fs = std::filesystem;

inline constexpr std::string_view kTargetOutsideHome = "记录目标不在当前 Codex 数据目录中。";
inline constexpr std::string_view kTargetPathInvalid = "记录目标路径无效。";
inline constexpr std::string_view kTargetThroughLink = "记录目标包含目录连接或符号链接。";

inline constexpr std::string_view kMigrationOutsideHome = "迁移目标超出当前 Codex 数据目录。";
inline constexpr std::string_view kMigrationPathInvalid = "迁移目标路径无效。";
inline constexpr std::string_view kMigrationThroughLink = "迁移目标包含符号链接或目录连接，未修改聊天记录。";

// The refusal texts of one family of callers.
struct ContainmentTexts {
    std::string_view outside;
    std::string_view invalid;
    std::string_view through_link;
};
inline constexpr ContainmentTexts kRecordTexts{kTargetOutsideHome, kTargetPathInvalid, kTargetThroughLink};
inline constexpr ContainmentTexts kMigrationTexts{kMigrationOutsideHome, kMigrationPathInvalid, kMigrationThroughLink};

// The base joined with the target's components below it. Missing components
// are accepted (the target may be about to be created); the base itself is not
// examined.
Result<fs::path> resolve_below(const fs::path& base, const fs::path& target, const ContainmentTexts& texts);

// resolve_below for many targets in a row, as a walk finds them: a folder that
// was examined on the way to the last target, at the same depth, is taken as
// it was then instead of being examined again.
class BelowResolver {
public:
    BelowResolver(fs::path base, const ContainmentTexts& texts);
    // `listed_plain`: the walk has just listed the target itself as an entry
    // that is no link, which stands for its own examination.
    Result<fs::path> resolve(const fs::path& target, bool listed_plain = false);

private:
    fs::path base_;
    ContainmentTexts texts_;
    std::vector<fs::path> folders_;  // the folders below the base, in order, found plain on the last way down
};

// The recovery and index layer's wording.
Result<fs::path> resolve_contained_path(const fs::path& base, const fs::path& target);
// The provider migration's wording; every path of a plan goes through here. A
// relative target (as plan records hold them) is taken below the home.
Result<fs::path> resolve_in_codex_home(const fs::path& home, const fs::path& target);
// The target's path relative to the home (what plan records store), after the
// same checks; the home itself has no relative form and is refused.
Result<fs::path> relative_to_codex_home(const fs::path& home, const fs::path& target);

// Whether a lies at or below b, compared component by component.
bool path_within(const fs::path& a, const fs::path& b);

// a < b for the paths a walk of one folder finds (one "/" between the names
// below it, none at the end): from their texts, with "/" below every other
// byte, which orders them as fs::path does name by name.
bool walk_path_less(const fs::path& a, const fs::path& b) noexcept;

}  // namespace kavex::migrate
