#include "migrate/backup_meta.hpp"

#include <algorithm>

#include "core/atomic.hpp"

namespace kavex::migrate {

namespace {

// A meta.json above this is no summary of ours and is not read.
constexpr std::uint64_t kMetaMaxBytes = 16'777'216;

}  // namespace

json::Expected<BackupMeta> parse_backup_meta(std::string_view bytes) { return json::parse_text<BackupMeta>(bytes); }

std::vector<std::pair<std::filesystem::path, BackupMeta>> list_recovery_reports(const std::filesystem::path& dir) {
    std::vector<std::pair<std::filesystem::path, BackupMeta>> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        auto text = read_optional_file(it->path() / "meta.json", kMetaMaxBytes);
        if (!text || !*text || (*text)->size() > kMetaMaxBytes) continue;
        if (auto meta = parse_backup_meta(**text)) out.emplace_back(it->path(), std::move(*meta));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
    return out;
}

}  // namespace kavex::migrate
