#include "providers/provider_checks.hpp"

#include "binding/client_config_files.hpp"
#include "core/digest.hpp"
#include "core/json/codec.hpp"
#include "core/text.hpp"
#include "resources/library_records.hpp"

namespace kavex::providers {

namespace {

bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool project_ok(const std::string& key, const resources::ProjectRecord& p) {
    if (p.id != key || key.size() != 64 || !is_hex(key)) return false;
    if (sha256_hex(p.path) != key) return false;
    if (p.path.empty() || p.path.size() > 4096 || binding::has_control_character(p.path)) return false;
    if (utf8_length(p.name) > 160) return false;
    std::string slashed = p.path;
    for (char& c : slashed)
        if (c == '\\') c = '/';
    std::string_view rest = slashed;
    while (true) {
        const auto cut = rest.find('/');
        if (rest.substr(0, cut) == "..") return false;
        if (cut == std::string_view::npos) return true;
        rest.remove_prefix(cut + 1);
    }
}

}  // namespace

Result<json::Value> check_backup_project_store(std::string_view text) {
    auto store = json::parse_text<resources::ProjectStore>(text);
    if (!store) return refuse("备份中的项目库格式无效。", RefusalReason::backup_invalid);
    if (store->projects.size() > 5000) return refuse("项目备份条目过多。", RefusalReason::backup_invalid);
    for (const auto& [key, project] : store->projects) {
        if (!project_ok(key, project)) return refuse("备份中的项目登记无效。", RefusalReason::backup_invalid);
        if (const auto& s = project.snapshot;
            s && (s->providers.size() > 4 || s->mcp.size() + s->skills.size() + s->prompts.size() > 10000))
            return refuse("备份中的项目资源选择超出限制。", RefusalReason::backup_invalid);
    }
    auto value = json::to_value(*store);
    if (!value) return fail(internal_error(value.error().display()));
    return std::move(*value);
}

bool has_nonblank_text_block(const json::Value& blocks) {
    const json::Array* items = blocks.if_array();
    if (!items) return false;
    for (const json::Value& block : *items) {
        const json::Value* type = block.get("type");
        const json::Value* text = block.get("text");
        if (type && type->is_string() && type->as_str() == "text" && text && text->is_string() &&
            !trim_unicode_space(text->as_str()).empty())
            return true;
    }
    return false;
}

}  // namespace kavex::providers
