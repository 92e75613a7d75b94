#pragma once
// The search of the public skill directory: one GET of its search endpoint,
// a size-capped reply, and of its first 50 entries those that name a GitHub
// repository (an owner without a dot) and a well-formed skill id. A hit's
// source goes back unchanged to the directory preview, which finds the skill
// inside that repository.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "core/async/runtime.hpp"
#include "core/error.hpp"
#include "resources/skill_download.hpp"

namespace kavex::resources {

inline constexpr std::uint64_t kDirectoryReplyMax = 2'097'152;  // 2 MiB
inline constexpr std::size_t kDirectoryEntriesExamined = 50;
inline constexpr std::uint64_t kDirectoryMaxOffset = 10'000;
// The site configuration names no directory service to search.
inline constexpr std::string_view kNoSkillDirectory = "此版本没有配置技能目录服务，无法搜索；请使用 GitHub 安装入口。";

struct SkillRegistryEntry {
    std::string id;  // SHA-256 hex of "<source>:<skillId>" as received
    std::string name;
    std::string skill_id;
    std::uint64_t installs = 0;
    RemoteSource source;  // the entry's source as received, no reference or path

    static auto json_record() {
        using E = SkillRegistryEntry;
        return json::record<E>("SkillRegistryEntry", json::lenient, json::field("id", &E::id),
                               json::field("name", &E::name), json::field("skill_id", &E::skill_id),
                               json::field("installs", &E::installs), json::field("source", &E::source));
    }
    friend bool operator==(const SkillRegistryEntry&, const SkillRegistryEntry&) = default;
};

struct SkillSearchResult {
    std::vector<SkillRegistryEntry> skills;
    std::uint64_t total = 0;  // the service's count, whatever was dropped
    std::uint64_t offset = 0;

    static auto json_record() {
        using R = SkillSearchResult;
        return json::record<R>("SkillSearchResult", json::lenient, json::field("skills", &R::skills),
                               json::field("total", &R::total), json::field("offset", &R::offset));
    }
    friend bool operator==(const SkillSearchResult&, const SkillSearchResult&) = default;
};

std::optional<SkillRegistryEntry> convert_directory_entry(const api::SkillDirectoryEntry& entry);
SkillSearchResult collect_skill_search_result(const api::SkillDirectoryResponse& reply, std::uint64_t offset);

async::Task<Result<SkillSearchResult>> search_skill_directory(SkillReach reach, boost::asio::any_io_executor executor,
                                                              std::string query, std::uint64_t offset);

}  // namespace kavex::resources
