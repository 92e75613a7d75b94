#pragma once
// What the kill tests ask of the vault after the next start: no entry of the
// records' kinds that neither manifest.json nor settings.json names, found
// here from the files' text, apart from the sweep that drops them.

#include <string>
#include <vector>

#include "clients/record_entries.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"
#include "core/vault.hpp"

namespace kavex::clients::test {

inline std::vector<std::string> unnamed_record_entries(const Vault& vault) {
    const std::string manifest = read_optional_file(manifest_path()).value_or(std::nullopt).value_or("");
    const std::string settings = read_optional_file(settings_path()).value_or(std::nullopt).value_or("");
    const std::vector<std::string> handles = vault_handles(vault).value();
    std::vector<std::string> out;
    for (const std::string& handle : handles) {
        if (!record_entry_handle(handle)) continue;
        const std::string quoted = "\"" + handle + "\"";
        if (manifest.find(quoted) != std::string::npos || settings.find(quoted) != std::string::npos) continue;
        // A record's own entry, named by its scope.
        constexpr std::string_view kOwn = "manifest-prior-";
        if (handle.starts_with(kOwn) && manifest.find("\"" + handle.substr(kOwn.size()) + "\"") != std::string::npos)
            continue;
        out.push_back(handle);
    }
    return out;
}

}  // namespace kavex::clients::test
