#include "clients/key_leftovers.hpp"

#include <algorithm>

#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/client_files.hpp"
#include "core/digest.hpp"

namespace kavex::clients {

namespace {

KeyLeftovers& record_of(Manifest& manifest) {
    if (!manifest.key_leftovers) manifest.key_leftovers.emplace();
    return *manifest.key_leftovers;
}

// Whether the copy at `path` is gone now (or was never that copy).
bool copy_cleared(const std::filesystem::path& path, const std::string& digest) {
    // A link or a folder there is no copy the program wrote: left alone.
    auto bytes = read_restore_target_bytes(path);
    if (!bytes) return false;
    if (!*bytes || sha256_hex(**bytes) != digest) return true;
    return remove_file_if_exists(path).has_value();
}

}  // namespace

void note_key_copies(Manifest& manifest, const std::filesystem::path& file,
                     const std::function<bool(std::string_view bytes)>& holds_key) {
    for (const std::filesystem::path& copy : timestamped_copies_of(file)) {
        auto bytes = read_restore_target_bytes(copy);
        if (!bytes || !*bytes || !holds_key(**bytes)) continue;
        record_of(manifest).copies.insert_or_assign(copy.string(), sha256_hex(**bytes));
    }
}

void note_legacy_backups(Manifest& manifest, const std::filesystem::path& codex_home) {
    auto& homes = record_of(manifest).legacy_backups;
    if (std::find(homes.begin(), homes.end(), codex_home.string()) == homes.end()) homes.push_back(codex_home.string());
}

Status finish_key_leftovers(Manifest& manifest, const ForgetLegacyKey& forget_key) {
    if (!manifest.key_leftovers) return {};
    KeyLeftovers left = *manifest.key_leftovers;
    std::erase_if(left.copies, [](const auto& copy) { return copy_cleared(copy.first, copy.second); });
    if (forget_key)
        std::erase_if(left.legacy_backups, [&](const std::string& home) { return forget_key(home).has_value(); });
    std::optional<KeyLeftovers> next;
    if (!left.copies.empty() || !left.legacy_backups.empty()) next = std::move(left);
    if (next == manifest.key_leftovers) return {};
    manifest.key_leftovers = std::move(next);
    return save_manifest(manifest);
}

}  // namespace kavex::clients
