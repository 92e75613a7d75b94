#include "agents/claude_code.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "binding/client_config_files.hpp"
#include "clients/key_leftovers.hpp"
#include "codex/way_back.hpp"
#include "core/atomic.hpp"
#include "core/backup.hpp"
#include "core/digest.hpp"
#include "core/key_path_index.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/file.hpp"

namespace kavex::agents {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kRefusalKeys = {"apiKeyHelper", "forceLoginMethod", "awsAuthRefresh",
                                                          "awsCredentialExport"};
constexpr std::array<std::string_view, 3> kProviderSelection = {"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                                                                "CLAUDE_CODE_USE_FOUNDRY"};
constexpr std::array<std::string_view, 12> kFingerprintKeys = {
    "ANTHROPIC_BASE_URL",       "ANTHROPIC_AUTH_TOKEN",       "ANTHROPIC_API_KEY",
    "CLAUDE_CODE_USE_BEDROCK",  "CLAUDE_CODE_USE_VERTEX",     "CLAUDE_CODE_USE_FOUNDRY",
    "ANTHROPIC_FOUNDRY_RESOURCE", "ANTHROPIC_VERTEX_PROJECT_ID", "CLOUD_ML_REGION",
    "AWS_REGION",               "AWS_PROFILE",                "AWS_BEARER_TOKEN_BEDROCK",
};
// Prior values of these keys are keys themselves: they go to the vault.
constexpr std::array<std::string_view, 2> kSecretKeys = {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"};

bool is_secret_key(std::string_view key) {
    return std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end();
}


fs::path claude_config_json_path() { return claude_config_dir() / "config.json"; }

std::string without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::string serialise(const json::Object& root) { return json::pretty_text(json::Value(root)) + "\n"; }

// A present value that is neither null nor absent.
const json::Value* present(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v && !v->is_null() ? v : nullptr;
}

// Strict JSON with an object root; none otherwise.
std::optional<json::Object> parse_object(std::string_view bytes) {
    auto v = json::parse_json_value(bytes);
    if (!v) return std::nullopt;
    json::Object* o = v->if_object();
    if (!o) return std::nullopt;
    return std::move(*o);
}

// A provider-selection variable counts as set unless it is absent, null,
// false, "", "0" or "false".
bool selection_set(const json::Value* v) {
    if (!v || v->is_null()) return false;
    if (const bool* b = v->if_bool()) return *b;
    if (const auto* s = v->if_string()) return !(s->empty() || *s == "0" || *s == "false");
    return true;
}

void put_in_place(json::Object& o, std::string_view key, json::Value value) {
    if (json::Value* v = o.find(key)) *v = std::move(value);
    else o.insert_or_assign(std::string(key), std::move(value));
}

bool same_value(const json::Value* a, const json::Value* b) {
    bool an = !a || a->is_null(), bn = !b || b->is_null();
    if (an || bn) return an == bn;
    return json::canonical_text(*a) == json::canonical_text(*b);
}

// ---- the record of a binding: prior values and what was written

// The manifest's stand-in for a value kept in the vault, as the Codex records have it.
constexpr std::string_view kVaultRefMember = "__vault_ref";

bool is_vault_reference(const json::Value& v) {
    const json::Object* o = v.if_object();
    return o && o->size() == 1 && o->find(kVaultRefMember) && o->find(kVaultRefMember)->is_string();
}

struct PriorRecord {
    json::Object prior;                  // managed key -> prior value (secrets resolved)
    std::vector<std::string> missing;    // secret prior values the vault no longer holds
    std::optional<json::Object> written;  // what the last write put there, when recorded
};

Result<std::optional<json::Object>> read_vault_record(const Vault& vault) {
    auto text = TRY(vault_get(vault, kClaudeSettingsPriorEntry));
    if (!text) return std::optional<json::Object>();
    return parse_object(text->view());
}

Result<PriorRecord> load_prior_record(const clients::ManagedFile& record, const Vault& vault) {
    PriorRecord out;
    auto stored = TRY(read_vault_record(vault));
    const json::Object* vault_prior = nullptr;
    if (stored) {
        if (const json::Value* p = stored->find("prior")) vault_prior = p->if_object();
        if (const json::Value* w = stored->find("written"); w && w->is_object()) out.written = *w->if_object();
    }
    if (const json::Object* pv = record.prior_values.if_object()) {
        for (const auto& [key, value] : *pv) {
            if (!is_vault_reference(value)) {
                out.prior.insert_or_assign(key, value);
                continue;
            }
            const json::Value* secret = vault_prior ? vault_prior->find(key) : nullptr;
            if (secret) out.prior.insert_or_assign(key, *secret);
            else out.missing.push_back(key);
        }
    }
    return out;
}

// The manifest's form of the prior values (secrets as references) and the
// vault's (secrets and what was written).
std::pair<json::Value, std::string> split_prior_record(const json::Object& prior,
                                                       const std::vector<std::string>& missing,
                                                       const json::Object& written) {
    json::Object manifest_form, vault_prior;
    json::Object reference{{std::string(kVaultRefMember), json::Value(kClaudeSettingsPriorEntry)}};
    for (const auto& [key, value] : prior) {
        if (is_secret_key(key) && !value.is_null()) {
            manifest_form.insert_or_assign(key, json::Value(reference));
            vault_prior.insert_or_assign(key, value);
        } else {
            manifest_form.insert_or_assign(key, value);
        }
    }
    // A reference whose value was already lost stays, so the revert can name it.
    for (const auto& key : missing)
        if (!manifest_form.contains(key)) manifest_form.insert_or_assign(key, json::Value(reference));
    json::Object vault_form{{"prior", json::Value(std::move(vault_prior))}, {"written", json::Value(written)}};
    return {json::Value(std::move(manifest_form)), json::compact_text(json::Value(std::move(vault_form)))};
}

// Stores the record's vault text; the result puts the earlier text back.
Result<std::function<void()>> put_vault_record(const Vault& vault, const std::string& text) {
    auto existing = TRY(vault_get(vault, kClaudeSettingsPriorEntry));
    if (existing && existing->view() == text) return std::function<void()>([] {});
    TRY(vault_put(vault, kClaudeSettingsPriorEntry, text));
    return std::function<void()>([&vault, existing] {
        // Best effort: the failure that called for it is the one reported.
        if (existing) (void)vault_put(vault, kClaudeSettingsPriorEntry, existing->view());
        else (void)vault_delete(vault, kClaudeSettingsPriorEntry);
    });
}

// Whether a copy of settings.json is of a version the program wrote: a key
// of its env is neither absent nor the user's own there (where the vault lost
// the user's, only the one last written counts).
bool holds_written_key(std::string_view copy, const PriorRecord& record) {
    auto root = parse_object(copy);
    const json::Value* env_value = root ? present(*root, "env") : nullptr;
    const json::Object* env = env_value ? env_value->if_object() : nullptr;
    if (!env) return false;
    return std::any_of(kSecretKeys.begin(), kSecretKeys.end(), [&](std::string_view key) {
        const json::Value* value = present(*env, key);
        if (!value || (value->is_string() && value->if_string()->empty())) return false;
        if (std::find(record.missing.begin(), record.missing.end(), key) != record.missing.end())
            return record.written && same_value(value, record.written->find(key));
        return !same_value(value, record.prior.find(key));
    });
}

// Whether settings.json had an "env" member as first found: its pinned copy says
// so (one that cannot be read says yes, and the member stays).
bool env_in_original(const BackupRecord& pinned, const fs::path& settings_path) {
    auto original = read_pinned_copy(pinned, settings_path);
    if (!original) return true;
    if (!*original) return false;
    auto root = parse_object(**original);
    return !root || root->contains("env");
}

// One member's way back: it gets `prior` back (null: it goes) unless it no
// longer holds `written`, what the program left there (none: not known, it
// goes back whatever it holds), and is then the user's.
enum class MemberBack { as_before, put_back, users };
MemberBack take_member_back(json::Object& parent, std::string_view key, const json::Value& prior,
                            const std::optional<json::Value>& written) {
    const json::Value* now = parent.find(key);
    if (written && !same_value(now, &*written)) return MemberBack::users;
    if (same_value(now, &prior) && parent.contains(key) == !prior.is_null()) return MemberBack::as_before;
    if (prior.is_null()) parent.swap_remove(key);
    else put_in_place(parent, key, prior);
    return MemberBack::put_back;
}

Status save_if_changed(const clients::Manifest& manifest, const clients::Manifest& saved) {
    if (manifest == saved) return {};
    return clients::save_manifest(manifest);
}

}  // namespace

Result<ClaudeSettingsPlan> plan_claude_settings(const std::optional<std::string>& current,
                                                const binding::ClientWriteInput& input) {
    json::Object root;
    if (current && !trim_unicode_space(utf8_lossy(*current)).empty()) {
        auto parsed = json::parse_json_value(utf8_lossy(*current));
        if (!parsed) return fail(ambiguous_error("settings.json does not parse: " + parsed.error().display()));
        json::Object* o = parsed->if_object();
        if (!o) return fail(ambiguous_error("settings.json root is not an object"));
        root = std::move(*o);
    }
    for (auto key : kRefusalKeys) {
        const json::Value* v = present(root, key);
        if (v && !(v->is_string() && v->if_string()->empty()))
            return fail(ambiguous_error("Claude 配置中的 " + std::string(key) + " 可能覆盖网关认证，请先检查该设置。"));
    }
    if (const json::Value* env = root.find("env"); env && !env->is_object())
        return fail(ambiguous_error("Claude env 配置必须是对象，原配置未修改。"));
    if (const json::Value* env = root.find("env"))
        for (auto key : kProviderSelection)
            if (selection_set(env->if_object()->find(key)))
                return fail(ambiguous_error("Claude 配置中的 " + std::string(key) + " 与网关接入冲突，请先检查该设置。"));
    if (!root.contains("env")) root.insert_or_assign("env", json::Value::object());
    json::Object& env = *root.find("env")->if_object();

    ClaudeSettingsPlan plan;
    for (auto key : kClaudeManagedKeys) {
        const json::Value* v = env.find(key);
        plan.prior_values.insert_or_assign(std::string(key), v ? *v : json::Value());
    }
    for (auto key : kClaudeManagedKeys) env.swap_remove(key);

    const std::string& model = input.claude_models.default_model.empty() ? input.model : input.claude_models.default_model;
    env.insert_or_assign("ANTHROPIC_BASE_URL", json::Value(without_trailing_slashes(input.relay_base_url)));
    env.insert_or_assign("ANTHROPIC_AUTH_TOKEN", json::Value(input.api_key));
    env.insert_or_assign("ANTHROPIC_MODEL", json::Value(model));
    for (auto key : kClaudeManagedKeys) {
        const json::Value* v = env.find(key);
        plan.written.insert_or_assign(std::string(key), v ? *v : json::Value());
    }
    plan.bytes = serialise(root);
    return plan;
}

namespace {

// The writer; `on_disk` follows each save of the manifest.
Result<ClaudeWriteResult> write_connection(const binding::ClientWriteInput& input, clients::Manifest& manifest,
                                           const Vault& vault, const Clock& clock, clients::Manifest& on_disk) {
    const fs::path settings_path = claude_settings_path();
    const fs::path config_path = claude_config_json_path();
    ClaudeWriteResult result;
    auto current = TRY(binding::read_client_config_file(settings_path));
    ClaudeSettingsPlan plan = TRY(plan_claude_settings(current, input));
    // Read before anything is written, so that a config.json we may not touch stops nothing half way.
    auto config_text = TRY(binding::read_client_config_file(config_path));
    result.settings_written = !current || *current != plan.bytes;

    // The record and every prior value reach the disk before settings.json changes.
    clients::ManagedFile* record = &clients::upsert_managed_file(manifest, std::string(kClaudeSettingsScope),
                                                                 settings_path.string());
    if (!record->pinned_original) record->pinned_original = TRY(create_backup(settings_path, true, clock));
    if (result.settings_written) record->last_backup = TRY(create_backup(settings_path, false, clock));

    PriorRecord existing = TRY(load_prior_record(*record, vault));
    json::Object merged = plan.prior_values;
    for (const auto& [key, value] : existing.prior) merged.insert_or_assign(key, value);
    std::vector<std::string> missing;
    for (const auto& key : existing.missing)
        if (!existing.prior.contains(key)) {
            merged.swap_remove(key);
            missing.push_back(key);
        }
    auto [manifest_form, vault_text] = split_prior_record(merged, missing, plan.written);
    record->prior_values = std::move(manifest_form);
    record->strategy = "json env merge";
    // Until settings.json holds the new text, the vault keeps describing what it holds.
    auto undo_vault = TRY(put_vault_record(vault, vault_text));
    if (auto saved_now = save_if_changed(manifest, on_disk); !saved_now) {
        undo_vault();
        return fail(saved_now.error());
    }
    on_disk = manifest;
    if (result.settings_written) {
        if (auto st = binding::replace_client_config_file(settings_path, current, plan.bytes); !st) {
            undo_vault();
            return fail(st.error());
        }
    }
    record = &manifest.files.at(std::string(kClaudeSettingsScope));
    record->written_sha256 = sha256_hex(plan.bytes);
    record->connection_sha256 = claude_settings_fingerprint(plan.bytes);

    std::optional<json::Object> config = config_text ? parse_object(*config_text) : json::Object();
    if (config_text && !config && !json::parse_json_value(*config_text)) {
        // Replacing it by a file holding only the placeholder would lose the user's content.
        result.config_unparsable = true;
        result.notes.push_back("config.json 不是有效的 JSON，已保持原样，未写入 primaryApiKey。");
    } else if (config && !config->contains("primaryApiKey")) {
        clients::ManagedFile& cfg = clients::upsert_managed_file(manifest, std::string(kClaudeConfigScope),
                                                                 config_path.string());
        if (!cfg.pinned_original) cfg.pinned_original = TRY(create_backup(config_path, true, clock));
        config->insert_or_assign("primaryApiKey", json::Value("any"));
        TRY(binding::write_client_config_file(config_path, serialise(*config)));
        result.config_written = true;
        auto back = TRY(binding::read_client_config_file(config_path));
        cfg.written_sha256 = sha256_hex(back ? *back : std::string());
        cfg.connection_sha256 = back ? claude_config_fingerprint(back) : std::nullopt;
    }
    TRY(save_if_changed(manifest, on_disk));
    on_disk = manifest;
    return result;
}

}  // namespace

Result<ClaudeWriteResult> write_claude_code_connection(const binding::ClientWriteInput& input,
                                                       clients::Manifest& manifest, const Vault& vault,
                                                       const Clock& clock) {
    return clients::keeping_manifest_on_failure(manifest, [&](clients::Manifest& on_disk) {
        return write_connection(input, manifest, vault, clock, on_disk);
    });
}

std::optional<std::string> claude_settings_fingerprint(std::string_view settings) {
    auto root = parse_object(settings);
    if (!root) return std::nullopt;
    json::Object snapshot;
    for (auto key : kRefusalKeys)
        if (const json::Value* v = present(*root, key)) snapshot.insert_or_assign(std::string(key), *v);
    json::Object env_snapshot;
    if (const json::Value* env = present(*root, "env")) {
        const json::Object* env_object = env->if_object();
        if (!env_object) return std::nullopt;
        for (auto key : kFingerprintKeys)
            if (const json::Value* v = present(*env_object, key)) env_snapshot.insert_or_assign(std::string(key), *v);
    }
    snapshot.insert_or_assign("env", json::Value(std::move(env_snapshot)));
    return "claude-settings-v1:" + sha256_hex(json::canonical_text(json::Value(std::move(snapshot))));
}

std::optional<std::string> claude_config_fingerprint(const std::optional<std::string>& config) {
    json::Object root;
    if (config) {
        auto parsed = parse_object(*config);
        if (!parsed) return std::nullopt;
        root = std::move(*parsed);
    }
    json::Value key;
    if (const json::Value* v = present(root, "primaryApiKey"); v && !(v->is_string() && *v->if_string() == "any"))
        key = *v;
    return "claude-config-v1:" + sha256_hex(json::canonical_text(key));
}

std::optional<std::string> claude_connection_fingerprint(std::string_view settings,
                                                         const std::optional<std::string>& config) {
    auto s = claude_settings_fingerprint(settings);
    auto c = claude_config_fingerprint(config);
    if (!s || !c) return std::nullopt;
    json::Array pair{json::Value(*s), json::Value(*c)};
    return "claude-connection-v1:" + sha256_hex(json::compact_text(json::Value(std::move(pair))));
}

bool is_claude_settings_applied(std::string_view settings, const std::optional<std::string>& config,
                                std::string_view base_url, std::string_view token) {
    if (trim_unicode_space(token).empty()) return false;
    auto root = parse_object(settings);
    if (!root) return false;
    for (auto key : kRefusalKeys)
        if (present(*root, key)) return false;
    const json::Value* env_value = root->find("env");
    const json::Object* env = env_value ? env_value->if_object() : nullptr;
    if (!env) return false;

    const json::Value* url = env->find("ANTHROPIC_BASE_URL");
    if (!url || !url->is_string()) return false;
    auto written = url::parse(without_trailing_slashes(*url->if_string()));
    auto wanted = url::parse(without_trailing_slashes(base_url));
    if (!written || !wanted || written->href() != wanted->href()) return false;
    if (written->has_credentials() || written->query() || written->fragment()) return false;

    const json::Value* auth = env->find("ANTHROPIC_AUTH_TOKEN");
    if (!auth || !auth->is_string() || *auth->if_string() != token) return false;
    for (std::size_t i = 2; i < kFingerprintKeys.size(); ++i)
        if (present(*env, kFingerprintKeys[i])) return false;

    auto fingerprint = claude_config_fingerprint(config);
    return fingerprint && fingerprint == claude_config_fingerprint(std::nullopt);
}

namespace {

// What the revert writes in settings.json, planned from the file as `ahead`
// has it; nothing is written.
struct ClaudeBack {
    std::optional<std::string> current;
    std::optional<json::Object> root;  // the file's members after the revert
    PriorRecord record;
    bool changed = false;
    bool goes = false;  // the connection made the file, and nothing else is in it
    ClaudeRevertResult result;
};

Result<std::optional<ClaudeBack>> plan_claude_back(const clients::ManagedFile& managed, const Vault& vault,
                                                   const binding::PlannedFiles& ahead) {
    const fs::path settings_path = claude_settings_path();
    ClaudeBack back;
    back.current = TRY(ahead.read(settings_path));
    if (!back.current) return std::optional<ClaudeBack>();
    auto parsed = json::parse_json_value(*back.current);
    if (!parsed) return fail(ambiguous_error(parsed.error().display()));

    back.record = TRY(load_prior_record(managed, vault));
    ClaudeRevertResult& result = back.result;
    result.unrestored_keys = back.record.missing;
    json::Object* root = parsed->if_object();
    json::Object* env = root && root->find("env") ? root->find("env")->if_object() : nullptr;
    if (env) {
        for (auto key : kClaudeManagedKeys) {
            const json::Value* prior = back.record.prior.find(key);
            if (!prior) continue;
            std::optional<json::Value> written;
            if (back.record.written) {
                const json::Value* value = back.record.written->find(key);
                written = value ? *value : json::Value();
            }
            // A key the user changed after our write is the user's now.
            const MemberBack taken = take_member_back(*env, key, *prior, written);
            if (taken == MemberBack::users) result.kept_user_keys.emplace_back(key);
            back.changed = back.changed || taken == MemberBack::put_back;
        }
        // The connection made "env" where the file had none: it goes when nothing is left in it.
        if (env->empty() && managed.pinned_original && !env_in_original(*managed.pinned_original, settings_path)) {
            root->swap_remove("env");
            back.changed = true;
        }
    }
    // The connection made the file where there was none: it goes when nothing
    // else was put in it, as it was found.
    const std::optional<BackupRecord>& pinned = managed.pinned_original;
    const bool made_by_connection = pinned && !pinned->original_exists && !env_in_original(*pinned, settings_path);
    back.goes = made_by_connection && root && root->empty();
    if (root) back.root = std::move(*root);
    return std::optional<ClaudeBack>(std::move(back));
}

}  // namespace

Status check_claude_code_revert(const clients::Manifest& manifest, const Vault& vault,
                                const binding::PlannedFiles& ahead) {
    auto it = manifest.files.find(std::string(kClaudeSettingsScope));
    if (it == manifest.files.end()) return {};
    const auto back = TRY(plan_claude_back(it->second, vault, ahead));
    if (!back || (!back->changed && !back->goes)) return {};
    return ahead.check_write(claude_settings_path(),
                             back->goes ? std::nullopt : std::optional<std::string>(serialise(*back->root)));
}

Result<ClaudeRevertResult> revert_claude_code_connection(clients::Manifest& manifest, const Vault& vault,
                                                         const Clock& clock) {
    auto it = manifest.files.find(std::string(kClaudeSettingsScope));
    if (it == manifest.files.end()) {
        // A retry after a kill: what the revert left to clear goes now.
        (void)codex::finish_way_back_leftovers(manifest);
        return ClaudeRevertResult{};
    }
    const fs::path settings_path = claude_settings_path();
    auto planned = TRY(plan_claude_back(it->second, vault, {}));
    if (!planned) return ClaudeRevertResult{};
    ClaudeBack& back = *planned;
    ClaudeRevertResult result = back.result;
    const PriorRecord& record = back.record;
    const bool goes = back.goes;
    const std::optional<BackupRecord> pinned = it->second.pinned_original;
    if (back.changed || goes) {
        TRY(create_backup(settings_path, false, clock));
        if (goes) TRY(binding::replace_client_config_file(settings_path, back.current, std::nullopt));
        else TRY(binding::write_client_config_file(settings_path, serialise(*back.root)));
        result.settings_written = true;
    }
    // The copies of the versions the program wrote hold the key it wrote:
    // taken back, they go now rather than wait to be pruned, and the record
    // saved without the binding's says so, for a kill before they went. The
    // copies of the user's own versions stay.
    clients::Manifest next = manifest;
    next.files.erase(std::string(kClaudeSettingsScope));
    // With the file gone, so do the empty copies that stood for "no file yet".
    clients::note_key_copies(next, settings_path, [&](std::string_view copy) {
        return (goes && copy.empty()) || holds_written_key(copy, record);
    });
    TRY(clients::save_manifest(next));
    manifest = std::move(next);
    TRY(vault_delete(vault, kClaudeSettingsPriorEntry));
    // With the file gone, its copy from before connecting records only that
    // there was none, and nothing refers to it any more.
    if (goes && read_pinned_copy(*pinned, settings_path)) (void)remove_file_if_exists(pinned->backup);
    (void)codex::finish_way_back_leftovers(manifest);
    return result;
}

namespace {

// A JSON file's text as the members compare it: none for text that is not
// an object; no file is an empty object.
std::optional<json::Object> members_root(const std::optional<std::string>& text) {
    if (!text || trim_unicode_space(*text).empty()) return json::Object();
    return parse_object(*text);
}

using MemberPath = std::vector<std::string>;

// The value at a member's path, none when absent.
const json::Value* member_at(const json::Object& root, const MemberPath& path) {
    const json::Value* value = root.find(path[0]);
    if (path.size() == 1 || !value) return value;
    const json::Object* parent = value->if_object();
    return parent ? parent->find(path[1]) : nullptr;
}

// The members of both texts, each once, those of `a` first: a top-level
// member, or each member of a top-level object (one absent from the other
// text, or an object there too). An object's keys are unique: a member of `b`
// is new unless `a` has it.
std::vector<MemberPath> member_paths(const json::Object& a, const json::Object& b) {
    std::vector<MemberPath> out;
    auto add = [&](std::string_view key) {
        const json::Value* in_a = a.find(key);
        const json::Value* in_b = b.find(key);
        const bool split = (!in_a || in_a->is_object()) && (!in_b || in_b->is_object());
        if (!split) {
            out.push_back({std::string(key)});
            return;
        }
        const json::Object* of_a = in_a ? in_a->if_object() : nullptr;
        if (of_a)
            for (const auto& [member, _] : *of_a) out.push_back({std::string(key), std::string(member.view())});
        if (in_b)
            for (const auto& [member, _] : *in_b->if_object())
                if (!of_a || !of_a->contains(member)) out.push_back({std::string(key), std::string(member.view())});
    };
    for (const auto& [key, _] : a) add(key);
    for (const auto& [key, _] : b)
        if (!a.contains(key)) add(key);
    return out;
}

const KeyPath& member_path(const WrittenMember& member) { return member.path; }

json::Value value_or_null(const json::Value* value) { return value ? *value : json::Value(); }

}  // namespace

WrittenMembers members_after_write(WrittenMembers recorded, const std::optional<std::string>& from,
                                   const std::optional<std::string>& to) {
    const auto was = members_root(from);
    const auto now = members_root(to);
    if (!was || !now) return recorded;
    const std::vector<MemberPath> paths = member_paths(*was, *now);
    // Room for every member added, so that the index keeps pointing at the paths.
    recorded.reserve(recorded.size() + paths.size());
    const ByKeyPath<std::size_t> index = first_places(recorded, member_path);
    for (const MemberPath& path : paths) {
        const json::Value* before = member_at(*was, path);
        const json::Value* after = member_at(*now, path);
        if (same_value(before, after)) continue;
        if (const std::size_t* place = find_by_path(index, path)) {
            recorded[*place].set = value_or_null(after);
            continue;
        }
        recorded.push_back(WrittenMember{path, value_or_null(before), value_or_null(after),
                                         path.size() == 2 && !was->find(path[0])});
    }
    return recorded;
}

bool take_back_members(json::Object& root, const WrittenMembers& members) {
    bool changed = false;
    for (const WrittenMember& member : members) {
        const MemberPath& path = member.path;
        if (path.empty() || path.size() > 2) continue;
        if (path.size() == 1) {
            changed = take_member_back(root, path[0], member.before, member.set) == MemberBack::put_back || changed;
            continue;
        }
        json::Value* parent = root.find(path[0]);
        if (parent && !parent->is_object()) continue;  // the user's now
        if (!parent) {
            // Gone with its object: the user's change, unless the program had taken it out.
            if (!member.set.is_null() || member.before.is_null()) continue;
            parent = &root.insert_or_assign(path[0], json::Value::object());
        }
        if (take_member_back(*parent->if_object(), path[1], member.before, member.set) != MemberBack::put_back) continue;
        changed = true;
        if (member.made_parent && parent->if_object()->empty()) root.shift_remove(path[0]);
    }
    return changed;
}

Status apply_claude_model_env(json::Object& root, const settings::ProviderAdvanced& advanced) {
    const std::pair<std::string_view, const std::optional<std::string>*> models[] = {
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", &advanced.claude_opus_model},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", &advanced.claude_sonnet_model},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", &advanced.claude_haiku_model},
    };
    for (const auto& [key, option] : models) {
        if (!*option) continue;
        json::Value* env = root.find("env");
        if (!env) env = &root.insert_or_assign("env", json::Value::object());
        if (env->is_null()) *env = json::Value::object();
        if (!env->is_object()) return fail(ambiguous_error("Claude env 配置必须是对象，原配置未修改。"));
        put_in_place(*env->if_object(), key, json::Value(**option));
    }
    if (advanced.claude_permission_mode) {
        json::Value* permissions = root.find("permissions");
        if (permissions && !permissions->is_object())
            return fail(ambiguous_error("Claude 权限配置不是对象，请先检查 settings.json。"));
        if (!permissions) permissions = &root.insert_or_assign("permissions", json::Value::object());
        put_in_place(*permissions->if_object(), "defaultMode", json::Value(*advanced.claude_permission_mode));
    }
    return {};
}

}  // namespace kavex::agents
