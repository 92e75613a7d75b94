#pragma once
// Whether an archive may be trusted: checked as the last step of collecting
// one and right after one is decrypted, so that the restore only ever plans
// from an archive whose counts, identifiers, references, paths and sizes it
// can rely on. The first broken rule is reported; nothing is changed.

#include "backup/archive.hpp"
#include "core/error.hpp"

namespace kavex::backup {

inline constexpr std::size_t kMaxProviders = 2000;
inline constexpr std::size_t kMaxGateways = 1000;
inline constexpr std::size_t kMaxSkills = 1000;
inline constexpr std::size_t kMaxSkillFiles = 1000;
inline constexpr std::uint64_t kSkillBytesCap = 33'554'432;    // decoded, one skill
inline constexpr std::uint64_t kAllSkillBytesCap = 67'108'864;  // decoded, every skill
inline constexpr std::size_t kAllSkillFilesCap = 10'000;
inline constexpr std::uint64_t kSkillManifestCap = 524'288;

Status validate_archive(const Archive& archive);
Status validate_archive(const ArchiveInPlace& archive);

}  // namespace kavex::backup
