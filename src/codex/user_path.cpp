/*
 * Edits the user's stored search path as text and keeps the manifest in step with it. Adding and
 * removing both read the stored value, build a new one with the pure string helpers, write it,
 * announce the change, and then touch the manifest, so a failed write leaves the manifest's
 * entries as they were.
 */
#include "codex/user_path.hpp"

#include <cstdlib>

#include "codex/cli_detection.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/environment.hpp"
#include "platform/file.hpp"

namespace kavex::codex {

namespace {

constexpr char kSeparator = ':';

// Empty pieces are kept, so joining the pieces again gives the same text: "a::b" yields "a", ""
// and "b", and an empty value yields one empty piece. The views point into `value`, which must
// outlive them.
std::vector<std::string_view> pieces(std::string_view value, char separator) {
    std::vector<std::string_view> out;
    while (true) {
        auto cut = value.find(separator);
        out.push_back(value.substr(0, cut));
        if (cut == std::string_view::npos) return out;
        value.remove_prefix(cut + 1);
    }
}

bool same_entry(std::string_view piece, std::string_view entry) { return ascii_iequals(trim_unicode_space(piece), entry); }

// An absent value reads as empty, but a failed read is an error, so it is not taken for an empty
// Path and written over.
Result<std::string> read_stored_path() {
    auto value = platform::read_user_path_value();
    if (!value) return fail(io_error(value.error()));
    return value->value_or("");
}

}  // namespace

std::optional<std::string> path_value_with_entry(std::string_view value, std::string_view entry, char separator) {
    for (auto piece : pieces(value, separator))
        if (same_entry(piece, entry)) return std::nullopt;
    // Without this case an empty value would give the entry followed by a separator, which adds an
    // empty piece.
    if (value.empty()) return std::string(entry);
    return std::string(entry) + separator + std::string(value);
}

std::string path_value_without(std::string_view value, const std::vector<std::string>& entries, char separator) {
    std::string out;
    // A flag, not a test of `out`, because the first kept piece may be empty: ":/a" must keep its
    // leading separator.
    bool first = true;
    for (auto piece : pieces(value, separator)) {
        bool drop = false;
        for (const auto& e : entries) drop = drop || same_entry(piece, e);
        if (drop) continue;
        if (!first) out.push_back(separator);
        out += piece;
        first = false;
    }
    return out;
}

Result<bool> add_user_path_entry(clients::Manifest& manifest, const std::string& entry) {
    const std::string old_value = TRY(read_stored_path());
    auto next = path_value_with_entry(old_value, entry, kSeparator);
    // An entry that was there already is not recorded, so the removal does not take it out on this
    // call's account.
    if (!next) return false;
    if (auto ec = platform::write_user_path_value(*next)) return fail(io_error(ec));
    platform::announce_environment_change();
    manifest.path_entries.push_back(entry);
    return true;
}

Result<std::vector<std::string>> add_codex_to_user_path(clients::Manifest& manifest) {
    const std::string entry = bin_dir().string();
    std::vector<std::string> notes;
    if (TRY(add_user_path_entry(manifest, entry))) notes.push_back("prepended " + entry + " to the user PATH");
    // What this session would run instead: a codex in a folder before ours.
    const char* session = std::getenv("PATH");
    for (auto piece : pieces(session ? session : "", kSeparator)) {
        if (piece.empty()) continue;
        // Folders after ours cannot shadow it, so the search ends here.
        if (paths_equal(std::filesystem::path(piece), bin_dir())) break;
        bool shadows = false;
        for (const auto& name : codex_executable_names(install::kHostPathStyle))
            shadows = shadows || platform::stat_follow(std::filesystem::path(piece) / name).has_value();
        if (shadows) {
            notes.push_back("another codex at " + std::string(piece) + " precedes ours in the current session PATH");
            break;
        }
    }
    TRY(clients::save_manifest(manifest));
    return notes;
}

Status remove_codex_from_user_path(clients::Manifest& manifest) {
    const std::string old_value = TRY(read_stored_path());
    if (auto ec = platform::write_user_path_value(path_value_without(old_value, manifest.path_entries, kSeparator)))
        return fail(io_error(ec));
    platform::announce_environment_change();
    manifest.path_entries.clear();
    manifest.shell_profile_lines.clear();
    manifest.symlinks.clear();
    return clients::save_manifest(manifest);
}

}  // namespace kavex::codex
