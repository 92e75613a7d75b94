#pragma once
// The chat repair manifest's fuzz harness. The bytes become the manifest of
// backup "fuzz-1" of site "morvane" in a Codex home of this process (with
// "@HOME@" standing for the home's path), and the manifest is read back as
// the restore reads it. The first byte chooses the form: even, the rest is
// the whole file; odd, the rest is the manifest, which the harness puts
// into its envelope with the right digest, so that mutations reach the
// checks of what it names.
//
// Checked: nothing crashes; a refusal says why; the reading writes nothing;
// a manifest that is accepted is of this backup, names each chat file once,
// under sessions/ or archived_sessions/ and inside the home, and only index
// databases of the home's own folder.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/scratch_home.hpp"
#include "repair/chat_manifest.hpp"
#include "repair/chat_paths.hpp"

namespace kavex::fuzz {

namespace chat_manifest_detail {

namespace fs = std::filesystem;

inline bool plain_below(const fs::path& relative) {
    if (relative.empty() || relative.has_root_path()) return false;
    for (const auto& part : relative)
        if (part == "..") return false;
    return true;
}

inline bool sound_manifest(const fs::path& home, const repair::ChatRepairManifest& m) {
    static const std::set<std::string> statuses{"prepared", "repaired", "restored", "rollback_required"};
    if (m.version != 1 || m.site != "morvane" || m.id != "fuzz-1" || !statuses.contains(m.status) ||
        m.files.size() > repair::kMaxSavedFiles)
        return false;
    std::set<fs::path> seen;
    for (const auto& f : m.files) {
        const fs::path normal = f.path.lexically_normal();
        if (!plain_below(f.path) || !seen.insert(normal).second) return false;
        const std::string first = f.path.begin()->string();
        if (first != "sessions" && first != "archived_sessions") return false;
        auto resolved = repair::resolve_chat_path(home, f.path);
        if (!resolved || !scratch_holds(home, *resolved)) return false;
    }
    for (const auto& s : m.scopes) {
        const std::string name = s.db.string();
        if (s.db.has_parent_path() || s.db.has_root_path() || name == "." || name == ".." ||
            !name.starts_with("thread_history_"))
            return false;
    }
    return true;
}

}  // namespace chat_manifest_detail

inline bool chat_manifest_one_input(std::string_view bytes) {
    using namespace chat_manifest_detail;
    static const ScratchHome scratch("chat-manifest");
    if (!scratch.ready()) return false;
    const fs::path& home = scratch.home();
    const fs::path folder = home / "chat_diagnostic_backups" / "morvane" / "fuzz-1";

    InputCursor in(bytes);
    const bool wrap = in.byte() % 2 == 1;
    std::string text = with_home(in.rest(), home);
    if (wrap) {
        auto manifest = json::parse_text<repair::ChatRepairManifest>(text);
        auto compact = manifest ? json::to_compact(*manifest) : json::Expected<std::string>(std::string());
        if (!compact) return false;
        text = R"({"sha256":")" + sha256_hex(*compact) + R"(","manifest":)" + text + "}";
    }
    if (!scratch.reset() || !scratch.put(folder / "manifest.json", text)) return false;
    const auto before = scratch.listing();

    auto read = repair::read_chat_repair_manifest(home, "morvane", "fuzz-1");
    if (scratch.listing() != before) return false;
    if (!read) return !read.error().message().empty();
    return sound_manifest(fs::canonical(home), *read);
}

}  // namespace kavex::fuzz
