#pragma once
// The three resource library files a backup carries (MCP servers, prompts,
// projects): reading this machine's copy of one, and checking a copy for a
// backup with the library's own rules, normalised to what a library that was
// never applied to a client would hold.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace kavex::backup {

struct LibraryStore {
    std::string_view path;    // relative to the data folder
    std::string_view member;  // the member that maps item keys to items
    std::uint64_t merged_cap;  // the document's size limit after a restore's merge
};

inline constexpr std::uint64_t kLibraryReadCap = 67'108'864;
inline constexpr std::array<LibraryStore, 3> kLibraryStores{{
    {"mcp/servers.json", "servers", 8'388'608},
    {"prompt-library/prompts.json", "prompts", 67'108'864},
    {"project-library/projects.json", "projects", 67'108'864},
}};

inline constexpr std::string_view kPendingClientTransaction =
    "存在未完成的客户端配置事务，请先进入对应资源页恢复后再备份。";

// Refuses while the store's client-file transaction journal is beside it.
Status refuse_pending_transaction(const std::filesystem::path& store);

// This machine's library document as read (a missing file is the document
// with an empty member); refused while the library's transaction is unfinished.
Result<json::Value> read_local_store(const std::filesystem::path& data_dir, std::string_view path,
                                     std::string_view member);

// The document checked by its library's backup check, as that check returns it.
Result<json::Value> check_backup_store(std::string_view path, const json::Value& document);

// The MCP library's check: well-formed servers owned by their source client,
// each stored as not enabled with its revision recomputed.
Result<json::Value> check_backup_mcp_store(std::string_view bytes);

}  // namespace kavex::backup
