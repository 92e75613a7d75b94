#include "sessions/opencode_file_set.hpp"

namespace kavex::sessions {

Result<json::Value> OpencodeFileSet::add(std::filesystem::path path, StorageFile file) {
    // Saturates rather than wraps, so an absurd count can never bring the total back under the limit.
    if (__builtin_add_overflow(total_bytes_, file.bytes.size(), &total_bytes_)) total_bytes_ = UINT64_MAX;
    if (total_bytes_ > kOpencodeReadMaxBytes || files_.size() >= kOpencodeReadMaxFiles)
        return fail(refusal_error(kOpencodeBudgetMessage, RefusalReason::too_large));
    files_.emplace_back(std::move(path), std::move(file.bytes));
    return std::move(file.value);
}

}  // namespace kavex::sessions
