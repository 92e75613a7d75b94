#pragma once
// The read-only side of the legacy repair: the scan that inspects a Codex
// home and plans the whole repair (every rollout head whose six provider
// bytes change, every index row, the config.toml it writes), and the token
// that binds a later run to exactly that plan. The scan writes nothing and
// refuses at the first problem it meets, returning no partial plan.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "migrate/plan_builder.hpp"
#include "repair/legacy_records.hpp"

namespace kavex::repair {

inline constexpr std::string_view kLegacyFolderUnreadable = "部分会话目录无法读取，未修改旧对话。";
inline constexpr std::string_view kLegacyHeadNotJson = "部分会话首行无法解析，未修改旧对话。";
inline constexpr std::string_view kLegacyMarkerAmbiguous = "会话服务商元数据存在歧义，未修改旧对话。";
inline constexpr std::string_view kLegacyMarkerInconsistent = "会话服务商元数据不一致，未修改旧对话。";
inline constexpr std::string_view kLegacyEditedHeadNotJson = "会话元数据验证失败。";
inline constexpr std::string_view kLegacyEditedHeadDiffers = "会话元数据验证失败，未修改旧对话。";
inline constexpr std::string_view kLegacyDuplicateKeys = "本地会话索引存在重复主键，未修改旧对话。";

// The plan of a repair of `home` (canonical) for the context; with `heads`,
// each changing head as it was read, for the migration after the repair.
Result<legacy::Plan> scan_legacy_conversations(const fs::path& home, const LegacyRepairContext& context,
                                               std::vector<migrate::ReadHead>* heads = nullptr);

// SHA-256 of the plan's compact text.
Result<std::string> legacy_scan_token(const legacy::Plan& plan);

// What the scan's report tells of a plan: its counts, whether config.toml
// changes, and its token.
struct LegacyScanDigest {
    std::uint64_t session_files = 0;
    std::uint64_t catalog_rows = 0;
    bool config_change = false;
    std::string token;
    friend bool operator==(const LegacyScanDigest&, const LegacyScanDigest&) = default;
};
// The same as scanning and taking the plan's token (the same refusals too),
// without holding the plan: a large home's plan holds every changing head
// twice over.
Result<LegacyScanDigest> legacy_scan_digest(const fs::path& home, const LegacyRepairContext& context);

// The digest, and each changing head as the scan read it: what the migration
// after the repair plans its offsets from, without reading a head again.
struct LegacyScanFindings {
    LegacyScanDigest digest;
    std::vector<migrate::ReadHead> heads;
};
Result<LegacyScanFindings> legacy_scan_findings(const fs::path& home, const LegacyRepairContext& context);

}  // namespace kavex::repair
