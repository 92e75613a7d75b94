#include "backup/archive.hpp"

namespace kavex::backup {

json::Expected<BackupEnvelope> parse_backup_envelope_json(std::string_view bytes) {
    return json::parse_text<BackupEnvelope>(bytes);
}

json::Expected<Archive> parse_backup_archive_json(std::string_view bytes) { return json::parse_text<Archive>(bytes); }

std::size_t count_archive_library_entries(const Archive& archive) {
    auto count = [&](std::string_view file, std::string_view member) -> std::size_t {
        auto it = archive.stores.find(std::string(file));
        if (it == archive.stores.end()) return 0;
        const json::Value* entries = it->second.get(member);
        const json::Object* o = entries ? entries->if_object() : nullptr;
        return o ? o->size() : 0;
    };
    return count("mcp/servers.json", "servers") + count("prompt-library/prompts.json", "prompts") +
           count("project-library/projects.json", "projects");
}

}  // namespace kavex::backup
