#include "clients/manifest.hpp"

#include "core/atomic.hpp"
#include "core/damaged_file.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "platform/file.hpp"

namespace kavex::clients {

json::Expected<Manifest> parse_manifest_json(std::string_view text) { return json::parse_text<Manifest>(text); }

Result<std::string> manifest_json_text(const Manifest& manifest) {
    auto text = json::to_pretty(manifest);
    if (!text) return fail(internal_error(text.error().message));
    return std::move(*text);
}

Result<Manifest> load_manifest(const Clock& clock) {
    std::filesystem::path path = manifest_path();
    auto bytes = TRY(read_optional_file(path));
    if (!bytes) return Manifest{};
    auto manifest = parse_manifest_json(*bytes);
    if (manifest) return std::move(*manifest);
    // Its backup records are the only way back to the user's original files.
    TRY(move_damaged_aside(path, clock));
    return Manifest{};
}

Status save_manifest(const Manifest& manifest) {
    std::string text = TRY(manifest_json_text(manifest));
    return atomic_write(manifest_path(), text, true);
}

ManagedFile& upsert_managed_file(Manifest& manifest, const std::string& scope, std::string_view path) {
    auto [it, inserted] = manifest.files.try_emplace(scope);
    if (inserted) it->second.path = std::string(path);
    return it->second;
}

std::vector<std::string_view> agent_scopes(std::string_view agent) {
    if (agent == "codex") return {"codex_config", "codex_auth"};
    if (agent == "claude" || agent == "claude_code") return {"claude_settings", "claude_config"};
    return {};
}

Result<bool> managed_file_drifted(std::string_view scope, const ManagedFile& file,
                                  const ConnectionIdentities& identities) {
    if (!file.written_sha256 && !file.connection_sha256) return false;
    std::filesystem::path path = file.path;
    auto info = platform::stat_nofollow(path);
    if (info) {
        if (info->kind == platform::FileKind::directory || info->kind == platform::FileKind::symlink) return true;
    } else if (info.error() != std::errc::no_such_file_or_directory) {
        return fail(KavexError(io_failure_from_code(info.error())));
    }
    auto content = TRY(read_optional_file(path));

    if (file.connection_sha256) {
        const std::string& stored = *file.connection_sha256;
        std::optional<std::string> identity;
        auto current = [&] { return identities.current ? identities.current(scope, content) : std::nullopt; };
        auto older = [&] { return identities.older ? identities.older(scope, content) : std::nullopt; };
        if (scope == "codex_auth" && !stored.starts_with("codex-auth-v2:")) {
            identity = content ? older() : std::nullopt;
            if (!identity) identity = current();
        } else if (scope == "codex_config" && !stored.starts_with("codex-config-v2:")) {
            if (!content) return true;
            identity = older();
        } else {
            identity = current();
        }
        return !identity || *identity != stored;
    }
    if (!content) return true;
    return sha256_hex(*content) != *file.written_sha256;
}

Result<bool> agent_files_drifted(const Manifest& manifest, std::string_view agent,
                                 const ConnectionIdentities& identities) {
    for (std::string_view scope : agent_scopes(agent)) {
        auto it = manifest.files.find(std::string(scope));
        if (it == manifest.files.end()) continue;
        if (TRY(managed_file_drifted(scope, it->second, identities))) return true;
    }
    return false;
}

}  // namespace kavex::clients
