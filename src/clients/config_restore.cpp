#include "clients/config_restore.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "clients/client_files.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"
#include "platform/file.hpp"

namespace kavex::clients {

namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

constexpr std::string_view kPolicyUnreadable = "无法读取 Claude 系统策略，已停止修改。";
constexpr std::string_view kMachinePolicy = "Claude 桌面端受系统级策略管理，请先由管理员调整接入配置。";
constexpr std::string_view kForeignPolicy = "Claude 桌面端已有其他认证或配置服务器，请先在客户端解除该配置。";
constexpr std::string_view kChangedDuringRestore = "恢复期间配置已变化，无法自动补偿。";
constexpr std::string_view kPolicyChangedDuringRestore = "恢复期间策略已变化，无法自动补偿。";

// Whether the file holds the state (none: nothing at the path).
Result<bool> file_holds(const std::string& path, const std::optional<std::string>& state) {
    auto now = TRY(read_client_file_checked(path));
    return now == state;
}

// The policy value's text, or none when it (or its key) is missing.
std::expected<std::optional<std::string>, std::error_code> read_policy(const platform::RegistryKey& key,
                                                                       std::string_view name) {
    auto text = key.query_text(name);
    if (text) return std::optional<std::string>(std::move(*text));
    if (platform::registry_not_found(text.error())) return std::optional<std::string>();
    return std::unexpected(text.error());
}

Status write_back(const std::string& path, const std::optional<std::string>& content,
                  const std::optional<std::string>& expected_now) {
    // The file is checked once more right before its replacement.
    auto still = [&]() -> Status {
        if (!TRY(file_holds(path, expected_now))) return fail(refusal_error(kFileChangedByOthers, RefusalReason::changed_meanwhile));
        return {};
    };
    if (!content) {
        TRY(still());
        return remove_file_if_exists(path);
    }
    return atomic_write_checked(path, *content, true, still);
}

bool is_merged_json_file(const fs::path& path) {
    std::string name = path.filename().string();
    if (name == "_meta.json" || name == "claude_desktop_config.json" ||
        name == std::string(kClaudeLibraryEntryId) + ".json")
        return true;
    std::vector<std::string> parts;
    for (const auto& p : path) parts.push_back(p.string());
    return parts.size() >= 3 && parts[parts.size() - 3] == ".gemini" && parts[parts.size() - 2] == "config" &&
           parts.back() == "config.json";
}

std::optional<fs::path> final_path(const std::string& path) {
    auto canonical = platform::canonical_path(path);
    if (!canonical) return std::nullopt;
    return *canonical;
}

// The planned earlier content of one merged JSON file, or none to fall back.
std::optional<std::optional<std::string>> plan_merged_file(const fs::path& path,
                                                           const std::optional<std::string>& stored_before,
                                                           const std::string& stored_after,
                                                           const std::optional<std::string>& fresh_before) {
    auto base = parse_client_json_object(stored_before);
    auto written = parse_client_json_object(stored_after);
    auto current = parse_client_json_object(fresh_before);
    if (!base || !written || !current) return std::nullopt;
    const json::Value base_v(*base), written_v(*written), current_v(*current);
    auto merged = merge_restore_value(&base_v, &written_v, &current_v);
    if (!merged || !merged->is_object()) return std::nullopt;
    if (path.filename() == "_meta.json") {
        const json::Value* written_entries = written->find("entries");
        const json::Value* current_entries = current->find("entries");
        if (!json_equal_opt(written_entries, current_entries)) {
            if (!current_entries || !current_entries->is_array()) return std::nullopt;
            json::Array entries;
            for (const auto& e : *current_entries->if_array())
                if (!is_own_entry(e)) entries.push_back(e);
            if (const json::Value* old = base->find("entries"); old && old->is_array())
                if (const json::Value* own = find_own_entry(*old->if_array())) entries.push_back(*own);
            merged->as_object_mut().insert_or_assign("entries", json::Value(std::move(entries)));
        }
    }
    if (!stored_before && merged->if_object()->empty()) return std::optional<std::string>();
    return std::optional<std::string>(write_json_value_pretty(*merged));
}

}  // namespace

bool is_own_entry(const json::Value& entry) {
    const json::Value* id = entry.get("id");
    return id && id->is_string() && *id->if_string() == kClaudeLibraryEntryId;
}

const json::Value* find_own_entry(const json::Array& entries) {
    auto own = std::find_if(entries.begin(), entries.end(), is_own_entry);
    return own != entries.end() ? own : nullptr;
}

json::Value* find_own_entry(json::Array& entries) {
    return const_cast<json::Value*>(find_own_entry(std::as_const(entries)));
}

Result<std::optional<platform::RegistryKey>> open_claude_policy_key(RegistryRoot root) {
    auto key = platform::open_registry_key(root, kClaudePolicyKey);
    if (key) return std::optional<platform::RegistryKey>(std::move(*key));
    if (platform::registry_not_found(key.error())) return std::optional<platform::RegistryKey>();
    return fail(refusal(kPolicyUnreadable));
}

bool policy_key_holds_values(const platform::RegistryKey& key) {
    auto names = key.value_names();
    return !names || !names->empty();
}

Result<platform::RegistryKey> open_claude_user_policy() {
    auto machine = TRY(open_claude_policy_key(RegistryRoot::local_machine));
    if (machine && policy_key_holds_values(*machine)) return fail(refusal(kMachinePolicy));
    auto user = platform::create_registry_key(RegistryRoot::current_user, kClaudePolicyKey);
    if (!user) return fail(io_error(user.error()));
    for (std::string_view name : kForeignPolicyNames) {
        auto text = user->query_text(name);
        if (text && !text->empty()) return fail(refusal(kForeignPolicy));
    }
    return std::move(*user);
}

Result<ConfigUndo> entries_not_at_original(const ConfigUndo& undo) {
    ConfigUndo out;
    for (const auto& entry : undo.files)
        if (!TRY(file_holds(std::get<0>(entry), undo_text(std::get<1>(entry))))) out.files.push_back(entry);
    if (undo.registry.empty()) return out;
    auto key = TRY(open_claude_policy_key(RegistryRoot::current_user));
    for (const auto& entry : undo.registry) {
        std::optional<std::string> now;
        if (key) {
            auto read = read_policy(*key, std::get<0>(entry));
            if (!read) return fail(refusal(kOldPolicyUnreadable));
            now = std::move(*read);
        }
        if (now != std::get<1>(entry)) out.registry.push_back(entry);
    }
    return out;
}

Result<bool> is_at_original_state(const ConfigUndo& undo) {
    ConfigUndo pending = TRY(entries_not_at_original(undo));
    return pending.files.empty() && pending.registry.empty();
}

Status check_config_undo(const ConfigUndo& undo) {
    for (const auto& [path, before, written] : undo.files)
        if (!TRY(file_holds(path, undo_text(written)))) return fail(refusal_error(kFileChangedByOthers, RefusalReason::changed_meanwhile));
    if (undo.registry.empty()) return {};
    // As open_claude_user_policy checks, without making the key.
    auto machine = TRY(open_claude_policy_key(RegistryRoot::local_machine));
    if (machine && policy_key_holds_values(*machine)) return fail(refusal(kMachinePolicy));
    auto user = TRY(open_claude_policy_key(RegistryRoot::current_user));
    if (!user) return fail(refusal_error(kPolicyChangedByOthers, RefusalReason::changed_meanwhile));
    for (std::string_view name : kForeignPolicyNames) {
        auto text = user->query_text(name);
        if (text && !text->empty()) return fail(refusal(kForeignPolicy));
    }
    for (const auto& [name, before, written] : undo.registry) {
        auto now = read_policy(*user, name);
        if (!now || *now != written) return fail(refusal_error(kPolicyChangedByOthers, RefusalReason::changed_meanwhile));
    }
    return {};
}

Status revert_config_undo(const ConfigUndo& undo) {
    TRY(check_config_undo(undo));
    std::optional<platform::RegistryKey> key;
    if (!undo.registry.empty()) key = TRY(open_claude_user_policy());
    for (auto it = undo.files.rbegin(); it != undo.files.rend(); ++it) {
        const auto& [path, before, written] = *it;
        TRY(write_back(path, undo_text(before), undo_text(written)));
    }
    for (auto it = undo.registry.rbegin(); it != undo.registry.rend(); ++it) {
        const auto& [name, before, written] = *it;
        auto now = read_policy(*key, name);
        if (!now || *now != written) return fail(refusal_error(kPolicyChangedByOthers, RefusalReason::changed_meanwhile));
        std::error_code ec = before ? key->set_text(name, *before) : key->delete_value(name);
        if (ec) return fail(io_error(ec));
    }
    return {};
}

Status reapply_config_undo(const ConfigUndo& undo) {
    for (const auto& [path, before, written] : undo.files)
        if (!TRY(file_holds(path, undo_text(before)))) return fail(refusal_error(kChangedDuringRestore, RefusalReason::changed_meanwhile));
    std::optional<platform::RegistryKey> key;
    if (!undo.registry.empty()) {
        key = TRY(open_claude_user_policy());
        for (const auto& [name, before, written] : undo.registry) {
            auto now = read_policy(*key, name);
            std::optional<std::string> seen = now ? std::move(*now) : std::nullopt;
            if (seen != before) return fail(refusal_error(kPolicyChangedDuringRestore, RefusalReason::changed_meanwhile));
        }
    }
    for (const auto& [path, before, written] : undo.files) TRY(atomic_write(path, undo_text(written), true));
    for (const auto& [name, before, written] : undo.registry)
        if (auto ec = key->set_text(name, written)) return fail(io_error(ec));
    return {};
}

void plan_client_restore(ConfigUndo& fresh, const ConfigUndo& stored) {
    for (auto& entry : fresh.files) {
        auto& [path, before, written] = entry;
        const FileUndo* match = nullptr;
        for (const auto& s : stored.files)
            if (paths_equal(std::get<0>(s), path)) {
                match = &s;
                break;
            }
        if (!match && before) {
            auto here = final_path(path);
            for (const auto& s : stored.files) {
                if (std::get<2>(s) != *before) continue;
                auto there = final_path(std::get<0>(s));
                if (here && there && *here == *there) {
                    match = &s;
                    break;
                }
            }
        }
        if (!match) continue;
        const auto& stored_before = std::get<1>(*match);
        std::optional<std::optional<std::string>> merged;
        if (is_merged_json_file(path))
            merged = plan_merged_file(path, undo_text(stored_before), undo_text(std::get<2>(*match)),
                                      undo_text(before));
        if (merged) {
            before.reset();
            if (*merged) before = undo_bytes(**merged);
        } else {
            before = stored_before;
        }
    }
    for (auto& [name, before, written] : fresh.registry) {
        auto it = std::find_if(stored.registry.begin(), stored.registry.end(),
                               [&](const RegistryUndo& s) { return std::get<0>(s) == name; });
        if (it != stored.registry.end()) before = std::get<1>(*it);
    }
}

std::optional<json::Value> merge_restore_value(const json::Value* base, const json::Value* written,
                                               const json::Value* current) {
    auto copy = [](const json::Value* v) { return v ? std::optional<json::Value>(*v) : std::nullopt; };
    if (!current) return written ? std::nullopt : copy(base);
    if (!written) return *current;
    if (json_equal(*current, *written)) return copy(base);
    const json::Object* w = written->if_object();
    const json::Object* c = current->if_object();
    if (!w || !c) return *current;
    const json::Object* b = base ? base->if_object() : nullptr;
    std::set<std::string> names;
    for (const auto& [k, _] : *w) names.insert(std::string(k));
    for (const auto& [k, _] : *c) names.insert(std::string(k));
    if (b)
        for (const auto& [k, _] : *b) names.insert(std::string(k));
    json::Object out;
    for (const auto& name : names) {
        auto member = merge_restore_value(b ? b->find(name) : nullptr, w->find(name), c->find(name));
        if (member) out.insert_or_assign(name, std::move(*member));
    }
    return json::Value(std::move(out));
}

}  // namespace kavex::clients
