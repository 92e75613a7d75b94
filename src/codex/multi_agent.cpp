#include "codex/multi_agent.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace kavex::codex {

namespace {

struct ManagedField {
    std::string_view table;
    std::string_view key;
    bool boolean;
};

constexpr std::array<ManagedField, 4> kFields{{
    {"features", "multi_agent", true},
    {"agents", "enabled", true},
    {"agents", "max_threads", false},
    {"agents", "max_concurrent_threads_per_session", false},
}};

bool is_thread_limit(const ManagedField& f) { return f.table == "agents" && !f.boolean; }

KavexError non_table_section() {
    return ambiguous_error("Codex multi-agent configuration contains a non-table section");
}

// The profile's table, once codex_active_profile accepted the name.
toml::Table* profile_table(toml::Table& root, const std::string& name) {
    toml::Table* profiles = root.get_table_like("profiles");
    return profiles ? profiles->get_table_like(name) : nullptr;
}

Status check_sections(const toml::Table& scope) {
    for (std::string_view name : {"features", "agents"}) {
        const toml::Item* item = scope.get(name);
        if (item && !item->is_table_like()) return fail(non_table_section());
    }
    return {};
}

const toml::Item* field_item(const toml::Table& scope, const ManagedField& f) {
    const toml::Table* t = scope.get_table_like(f.table);
    return t ? t->get(f.key) : nullptr;
}

std::optional<std::string> rendering(const toml::Table& scope, const ManagedField& f) {
    const toml::Item* item = field_item(scope, f);
    if (!item) return std::nullopt;
    return item->render();
}

void remove_field(toml::Table& scope, const ManagedField& f) {
    if (toml::Table* t = scope.get_table_like(f.table)) t->remove(f.key);
}

Result<ScopeReceipt> change_scope(toml::Table& scope, std::optional<std::string> profile,
                                  const settings::CodexMultiAgent& request) {
    ScopeReceipt receipt{std::move(profile), {}};
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const auto& f = kFields[i];
        FieldReceipt fr{std::string(f.table), std::string(f.key), rendering(scope, f), std::nullopt};
        if (request.enabled && i < 3) {
            toml::Value v = f.boolean ? toml::Value::boolean(true)
                                      : toml::Value::integer(static_cast<std::int64_t>(request.max_threads));
            TRY(set_multi_agent_field(scope, f.table, f.key, toml::Item(std::move(v))));
        } else {
            remove_field(scope, f);
        }
        fr.after = rendering(scope, f);
        receipt.fields.push_back(std::move(fr));
    }
    return receipt;
}

bool matches_after(const toml::Table& scope, const ManagedField& f, const FieldReceipt& fr) {
    auto now = rendering(scope, f);
    return now == fr.after;
}

const ManagedField* managed(const FieldReceipt& fr) {
    for (const auto& f : kFields)
        if (f.table == fr.table && f.key == fr.key) return &f;
    return nullptr;
}

// Copies the managed keys of `from` that hold a value of their kind; the count copied.
Result<int> copy_scope(const toml::Table& from, toml::Table& to) {
    int copied = 0;
    for (const auto& f : kFields) {
        const toml::Item* item = field_item(from, f);
        const toml::Value* v = item ? item->as_value() : nullptr;
        if (!v) continue;
        std::optional<toml::Value> fresh;
        if (f.boolean) {
            if (auto b = v->as_bool()) fresh = toml::Value::boolean(*b);
        } else if (v->type() == toml::ValueType::Integer) {
            fresh = toml::Value::integer(*v->as_integer());
        }
        if (!fresh) continue;
        TRY(set_multi_agent_field(to, f.table, f.key, toml::Item(std::move(*fresh))));
        ++copied;
    }
    return copied;
}

}  // namespace

Result<std::optional<std::string>> codex_active_profile(const toml::Table& root) {
    const toml::Item* item = root.get("profile");
    if (!item) return std::nullopt;
    const toml::Value* v = item->as_value();
    const std::string* name = v ? v->as_string() : nullptr;
    if (!name || trim_unicode_space(*name).empty())
        return fail(ambiguous_error("Codex profile must name an existing inline configuration profile"));
    const toml::Table* profiles = root.get_table_like("profiles");
    const toml::Table* profile = profiles ? profiles->get_table_like(*name) : nullptr;
    if (!profile)
        return fail(
            ambiguous_error("Codex active profile is missing or external; its multi-agent settings cannot be changed safely"));
    if (profile->contains("profile"))
        return fail(ambiguous_error("Codex active profile contains an unsupported nested profile"));
    return *name;
}

Status set_multi_agent_field(toml::Table& scope, std::string_view table, std::string_view key, toml::Item item) {
    if (!scope.contains(table)) scope.insert(table, toml::Item(toml::Value::inline_table()));
    toml::Table* t = scope.get_table_like(table);
    if (!t) return fail(non_table_section());
    if (toml::Value* nv = item.as_value()) {
        if (const toml::Value* old = t->get_value(key)) nv->take_decor_from(*old);
    }
    t->insert(key, std::move(item));
    return {};
}

Result<std::optional<json::Value>> apply_codex_multi_agent(toml::Document& document,
                                                           const std::optional<settings::CodexMultiAgent>& request) {
    if (!request) return std::nullopt;
    TRY(settings::validate_max_threads(*request));
    toml::Table& root = document.root();
    auto profile = TRY(codex_active_profile(root));
    TRY(check_sections(root));
    if (profile) TRY(check_sections(*profile_table(root, *profile)));
    if (request->enabled) {
        for (std::string_view name : {"features", "agents"})
            if (!root.contains(name)) root.insert(name, toml::Item(toml::Table()));
    }
    Receipt receipt;
    receipt.scopes.push_back(TRY(change_scope(root, std::nullopt, *request)));
    if (profile) receipt.scopes.push_back(TRY(change_scope(*profile_table(root, *profile), profile, *request)));
    auto value = json::to_value(receipt);
    if (!value) return fail(refusal_error("Codex multi-agent undo receipt could not be created", RefusalReason::system_unavailable));
    return std::optional<json::Value>(std::move(*value));
}

Status verify_codex_multi_agent(std::string_view text, const std::optional<settings::CodexMultiAgent>& request) {
    if (!request) return {};
    TRY(settings::validate_max_threads(*request));
    auto doc = toml::parse_document(text);
    if (!doc) return fail(ambiguous_error("Codex config.toml is invalid TOML"));
    return verify_codex_multi_agent(*doc, request);
}

Status verify_codex_multi_agent(const toml::Document& parsed, const std::optional<settings::CodexMultiAgent>& request) {
    if (!request) return {};
    TRY(settings::validate_max_threads(*request));
    const toml::Table& root = parsed.root();
    auto profile = TRY(codex_active_profile(root));
    std::vector<const toml::Table*> scopes{&root};
    if (profile) scopes.push_back(root.get_table_like("profiles")->get_table_like(*profile));
    const auto mismatch = [] { return fail(refusal_error("Codex multi-agent settings did not match the requested configuration", RefusalReason::changed_meanwhile)); };
    for (const toml::Table* scope : scopes) {
        TRY(check_sections(*scope));
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            const auto& f = kFields[i];
            const toml::Item* item = field_item(*scope, f);
            if (!request->enabled || i == 3) {
                if (item) return mismatch();
                continue;
            }
            const toml::Value* v = item ? item->as_value() : nullptr;
            if (!v) return mismatch();
            if (f.boolean) {
                if (v->as_bool() != std::optional<bool>(true)) return mismatch();
            } else if (v->type() != toml::ValueType::Integer ||
                       *v->as_integer() != static_cast<std::int64_t>(request->max_threads)) {
                return mismatch();
            }
        }
    }
    return {};
}

Status undo_codex_multi_agent(toml::Document& document, const json::Value* receipt_value) {
    if (!receipt_value) return {};
    auto receipt = json::from_value<Receipt>(*receipt_value);
    if (!receipt) return fail(refusal_error("Codex multi-agent undo receipt is invalid", RefusalReason::record_damaged));
    toml::Table& root = document.root();
    for (const auto& sr : receipt->scopes) {
        toml::Table* scope = sr.profile ? profile_table(root, *sr.profile) : &root;
        if (!scope) continue;
        bool limits_changed = false;
        for (const auto& fr : sr.fields) {
            const ManagedField* f = managed(fr);
            if (f && is_thread_limit(*f) && !matches_after(*scope, *f, fr)) limits_changed = true;
        }
        for (const auto& fr : sr.fields) {
            const ManagedField* f = managed(fr);
            if (!f) return fail(refusal_error("Codex multi-agent undo receipt contains an unmanaged field", RefusalReason::record_damaged));
            if (!matches_after(*scope, *f, fr)) continue;
            if (is_thread_limit(*f) && limits_changed) continue;
            if (!fr.before) {
                remove_field(*scope, *f);
                continue;
            }
            auto parsed = toml::parse_document("setting =" + *fr.before);
            if (!parsed) return fail(refusal_error("Codex multi-agent prior value is invalid", RefusalReason::record_damaged));
            auto item = parsed->root().remove("setting");
            if (!item) return fail(refusal_error("Codex multi-agent prior value is missing", RefusalReason::record_damaged));
            TRY(set_multi_agent_field(*scope, f->table, f->key, std::move(*item)));
        }
        // A table where apply set keys and that held none of them before was
        // made by apply: left empty, it goes too.
        for (std::string_view name : {"features", "agents"}) {
            const toml::Table* table = scope->get_table_like(name);
            auto in_table = [&](auto held) {
                return std::any_of(sr.fields.begin(), sr.fields.end(),
                                   [&](const FieldReceipt& fr) { return fr.table == name && held(fr); });
            };
            if (table && table->empty() && !in_table([](const FieldReceipt& fr) { return fr.before.has_value(); }) &&
                in_table([](const FieldReceipt& fr) { return fr.after.has_value(); }))
                scope->remove(name);
        }
    }
    return {};
}

Status copy_codex_multi_agent(const toml::Document& source, toml::Document& target) {
    const toml::Table& from = source.root();
    TRY(copy_scope(from, target.root()));
    auto profile = TRY(codex_active_profile(from));
    if (!profile) return {};
    toml::Table copied_profile;
    const toml::Table* src = from.get_table_like("profiles")->get_table_like(*profile);
    if (TRY(copy_scope(*src, copied_profile)) == 0) return {};
    target.root().insert("profile", toml::Item(toml::Value::string(*profile)));
    toml::Table profiles;
    profiles.insert(*profile, toml::Item(std::move(copied_profile)));
    target.root().insert("profiles", toml::Item(std::move(profiles)));
    return {};
}

}  // namespace kavex::codex
