#include "clients/record_entries.hpp"

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "core/atomic.hpp"
#include "core/json/reader.hpp"
#include "clients/manifest.hpp"
#include "core/paths.hpp"

namespace kavex::clients {

namespace {

// The manifest's records (its prior values, a mode's parts, Claude Code's
// prior members) and the bindings' keys.
constexpr std::array<std::string_view, 3> kRecordEntryPrefixes{"manifest.", "manifest-prior-", "tool-credential-"};

void collect_strings(const json::Value& value, std::set<std::string, std::less<>>& out) {
    if (const auto* text = value.if_string()) out.insert(std::string(text->view()));
    if (const json::Object* object = value.if_object())
        for (const auto& [key, member] : *object) collect_strings(member, out);
    if (const json::Array* array = value.if_array())
        for (const json::Value& element : *array) collect_strings(element, out);
}

// Every text a record file holds, at any depth: a handle is named wherever it
// stands. A file that is not there names nothing; one that does not read fails.
Status names_in(const std::filesystem::path& path, std::set<std::string, std::less<>>& out) {
    const auto text = TRY(read_optional_file(path));
    if (!text) return {};
    auto parsed = json::parse_json_value(*text);
    if (!parsed) return fail(refusal_error(path.filename().string() + " cannot be read", RefusalReason::record_damaged));
    collect_strings(*parsed, out);
    return {};
}

// The bytes of every copy of a record file kept aside as damaged: it no
// longer parses, yet its records are the way back to the user's files, so a
// handle its text holds stays.
std::string damaged_copies_of(const std::filesystem::path& path) {
    std::string out;
    std::error_code ec;
    const std::string prefix = path.filename().string() + ".damaged-";
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec))
        if (entry.path().filename().string().starts_with(prefix))
            if (auto bytes = read_optional_file(entry.path()); bytes && *bytes) out += **bytes;
    return out;
}

}  // namespace

bool record_entry_handle(std::string_view handle) {
    for (std::string_view prefix : kRecordEntryPrefixes)
        if (handle.size() > prefix.size() && handle.starts_with(prefix)) return true;
    return false;
}

Result<std::size_t> drop_unnamed_record_entries(const Vault& vault) {
    std::set<std::string, std::less<>> named;
    TRY(names_in(manifest_path(), named));
    // A record's own entry (Claude Code's prior values and what it wrote) is
    // its record's whether or not a member refers to it.
    if (const auto text = TRY(read_optional_file(manifest_path())))
        if (auto manifest = parse_manifest_json(*text))
            for (const auto& [scope, _] : manifest->files) named.insert("manifest-prior-" + scope);
    TRY(names_in(settings_path(), named));
    const std::string aside = damaged_copies_of(manifest_path()) + damaged_copies_of(settings_path());
    std::size_t dropped = 0;
    for (const std::string& handle : TRY(vault_handles(vault))) {
        if (!record_entry_handle(handle) || named.contains(handle)) continue;
        if (aside.find(handle) != std::string::npos) continue;
        TRY(vault_delete(vault, handle));
        ++dropped;
    }
    return dropped;
}

}  // namespace kavex::clients
