#pragma once
// The meta.json of a migration backup folder left by earlier versions (and of
// the recovery report folders): read only, never written. It names the
// target provider, when the folder was made, whether its operation ended and
// an uninterpreted report.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"

namespace kavex::migrate {

struct BackupMeta {
    std::uint32_t format_version = 0;
    std::string target_provider;
    std::string created_at;
    bool finished = false;
    std::optional<json::Value> report;

    static auto json_record() {
        using R = BackupMeta;
        return json::record<R>("Meta", json::lenient, json::field("format_version", &R::format_version),
                               json::field("target_provider", &R::target_provider),
                               json::field("created_at", &R::created_at),
                               json::field("finished", &R::finished).defaulted(),
                               json::field("report", &R::report).defaulted());
    }
};

// Members in any order (or the values as an array in declared order), unknown
// ones skipped, repeated ones refused, nothing but white space after it.
json::Expected<BackupMeta> parse_backup_meta(std::string_view bytes);

// The sub-folders of `dir` whose meta.json reads as a BackupMeta, by path,
// greatest first; unreadable folders and files only shorten the list.
std::vector<std::pair<std::filesystem::path, BackupMeta>> list_recovery_reports(const std::filesystem::path& dir);

}  // namespace kavex::migrate
