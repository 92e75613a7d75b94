#pragma once
// The files of one read of OpenCode's legacy JSON storage, kept together under
// one budget: a session's parts are spread over many small files, and a
// damaged or hostile store must not make one read hold unbounded memory.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace kavex::sessions {

inline constexpr std::uint64_t kOpencodeReadMaxBytes = 33'554'432;  // 32 MiB over all files of one read
inline constexpr std::size_t kOpencodeReadMaxFiles = 40'000;
inline constexpr std::string_view kOpencodeBudgetMessage = "OpenCode 历史会话超过 32 MiB 或部件数量限制。";

// One storage file as read: its parsed JSON and the bytes it was parsed from.
struct StorageFile {
    json::Value value;
    std::string bytes;
};

class OpencodeFileSet {
public:
    explicit OpencodeFileSet(std::filesystem::path root) : root_(std::move(root)) {}

    // Counts an already-read file and keeps its path and bytes. The total grows
    // before the check, so the file that crosses 32 MiB is the one refused, and
    // once 40,000 files are kept every further one is refused however small.
    // Refusals are CONFIG_AMBIGUOUS with the budget message.
    Result<json::Value> add(std::filesystem::path path, StorageFile file);

    // Reads the file with `read` (the per-file reader with its own limits;
    // its failure is returned as it is), then counts it as `add` does.
    template <class Read>
        requires std::invocable<Read&, const std::filesystem::path&>
    Result<json::Value> read_counted(std::filesystem::path path, Read&& read) {
        Result<StorageFile> file = read(std::as_const(path));
        if (!file) return std::unexpected(std::move(file.error()));
        return add(std::move(path), std::move(*file));
    }

    const std::filesystem::path& root() const { return root_; }
    const std::vector<std::pair<std::filesystem::path, std::string>>& files() const { return files_; }
    std::size_t count() const { return files_.size(); }
    std::uint64_t total_bytes() const { return total_bytes_; }

private:
    std::filesystem::path root_;
    std::vector<std::pair<std::filesystem::path, std::string>> files_;
    std::uint64_t total_bytes_ = 0;
};

}  // namespace kavex::sessions
