/*
 * Plans a change of Codex's config.toml in memory: the new text, and a JSON record of the values
 * it replaces. plan_codex_config parses the current text, records the old items before overwriting
 * them, edits the document and renders it. It then parses the result again, so the final checks
 * judge the text to be written and not the edited tree. The last three functions go the other way
 * and turn recorded values back into TOML items. Nothing here writes the file.
 */
#include "codex/config_plan.hpp"

#include <fmt/format.h>

#include "codex/multi_agent.hpp"
#include "core/paths.hpp"

namespace kavex::codex {

namespace {

// Put in front of a stored fragment to make it a document that parses: the first supplies the key
// of a lone value, the second the header of a section's lines.
constexpr std::string_view kRestoreItemMarker = "__kavex_restore_item =";
constexpr std::string_view kRestoreProviderMarker = "[__kavex_restore_provider]\n";

// The five keys a local endpoint leaves as the user had them.
constexpr std::array<std::string_view, 5> kSnapshotKeys{"localeOverride", "model_reasoning_effort", "service_tier",
                                                        "approval_policy", "sandbox_mode"};

// All trailing slashes go first, so "relay" and "relay//" both give "relay/v1".
std::string relay_v1(std::string_view relay) {
    while (!relay.empty() && relay.back() == '/') relay.remove_suffix(1);
    return std::string(relay) + "/v1";
}

// JSON null records that the key was absent, which differs from an empty string.
json::Value prior_of(const toml::Table& table, std::string_view key) {
    const toml::Item* item = table.get(key);
    return item ? toml_item_to_prior_value(*item) : json::Value();
}

// The new text takes over the spacing and comment around the old value, so a note after the user's
// value outlives the change.
void set_kept(toml::Table& table, std::string_view key, std::string_view text) {
    table.insert(key, toml::Item(set_string_keeping_decor(table.get(key), text)));
}

// No text deletes the key; an earlier value does not stay in force.
void set_or_remove(toml::Table& table, std::string_view key, const std::optional<std::string>& text) {
    if (text) set_kept(table, key, *text);
    else table.remove(key);
}

bool non_empty_string(const toml::Table& t, std::string_view key) {
    const toml::Value* v = t.get_value(key);
    const std::string* s = v ? v->as_string() : nullptr;
    return s && !s->empty();
}

}  // namespace

// Gives one of two forms: a bare JSON string for a plainly written string, or an object whose
// "__toml_item" holds the rendered source. A number, a boolean or an inline table takes the second
// form.
json::Value toml_item_to_prior_value(const toml::Item& item) {
    // A string written otherwise than in the plain form (literal, multi-line,
    // escaped, or with a comment) keeps its form as an item, so that a line
    // the write removed comes back as it was.
    if (const toml::Value* v = item.as_value())
        if (const std::string* s = v->as_string()) {
            // Comparing with a freshly made value finds unusual spellings: 'a' and "a" hold the
            // same text but differ in repr, so 'a' is kept as an item.
            toml::Value plain = toml::Value::string(*s);
            if (v->repr() == plain.repr() && v->prefix() == plain.prefix() && v->suffix() == plain.suffix())
                return json::Value(*s);
        }
    json::Object o;
    o.insert_or_assign("__toml_item", json::Value(item.render()));
    return json::Value(std::move(o));
}

toml::Value set_string_keeping_decor(const toml::Item* existing, std::string_view text) {
    toml::Value v = toml::Value::string(text);
    if (existing)
        if (const toml::Value* old = existing->as_value()) v.take_decor_from(*old);
    return v;
}

Status check_active_provider_credential(std::string_view text, std::string_view provider_id) {
    auto doc = toml::parse_document(text);
    if (!doc) return fail(ambiguous_error(doc.error().message()));
    return check_active_provider_credential(*doc, provider_id);
}

Status check_active_provider_credential(const toml::Document& parsed, std::string_view provider_id) {
    const toml::Table& root = parsed.root();
    // A missing model_provider, or one that is not a string, counts as the built-in "openai".
    std::string active = "openai";
    if (const toml::Value* v = root.get_value("model_provider"))
        if (const std::string* s = v->as_string()) active = *s;
    // Only the provider named by the caller is judged, and only while it is active. The built-in
    // one needs no table of its own.
    if (active != provider_id || active == "openai") return {};
    const toml::Table* providers = root.get_table_like("model_providers");
    const toml::Table* entry = providers ? providers->get_table_like(active) : nullptr;
    if (!entry) return fail(ambiguous_error("active provider table missing"));
    const toml::Value* requires_auth = entry->get_value("requires_openai_auth");
    // One of three is enough: a token, the name of an environment variable, or
    // requires_openai_auth set to exactly true. An empty string or a value of another type does
    // not count.
    if (non_empty_string(*entry, "experimental_bearer_token") || non_empty_string(*entry, "env_key") ||
        (requires_auth && requires_auth->as_bool() == std::optional<bool>(true)))
        return {};
    return fail(new_error(ErrorCode::CREDENTIAL_MISSING_IN_CONFIG, "provider table has no credential line"));
}

// A base_url selects the local endpoint mode, which puts the snapshot keys back and also changes
// the active profile. rendered_out is filled only on success.
Result<CodexConfigPlan> plan_codex_config(const std::optional<std::string>& current,
                                          const binding::ClientWriteInput& input,
                                          const std::optional<std::string>& base_url,
                                          toml::Document* rendered_out) {
    toml::Document doc;
    if (current) {
        auto parsed = toml::parse_document(*current);
        if (!parsed) return fail(ambiguous_error(fmt::format("config.toml does not parse: {}", parsed.error().message())));
        doc = std::move(*parsed);
    }
    toml::Table& root = doc.root();

    // Holds copies, because the general edits below overwrite these keys in the document before
    // the local mode puts them back.
    std::vector<std::pair<std::string_view, std::optional<toml::Item>>> snapshot;
    if (base_url)
        for (std::string_view key : kSnapshotKeys) {
            const toml::Item* item = root.get(key);
            snapshot.emplace_back(key, item ? std::optional<toml::Item>(*item) : std::nullopt);
        }

    json::Object prior;
    if (auto receipt = TRY(apply_codex_multi_agent(doc, input.codex_multi_agent)))
        prior.insert_or_assign(std::string(kMultiAgentReceiptKey), std::move(*receipt));
    // Has to run before the assignments below, or the record would hold the new values and the old
    // ones would be lost.
    for (std::string_view key : kManagedTopLevelKeys) prior.insert_or_assign(std::string(key), prior_of(root, key));

    // An inline model_providers cannot take the provider's section; it is
    // refused rather than rewritten, so the user's own layout is never lost.
    if (const toml::Item* mp = root.get("model_providers"); !mp || !mp->is_table_like())
        root.insert("model_providers", toml::Item(toml::Table()));
    else if (!mp->is_table())
        return fail(ambiguous_error("model_providers in config.toml is an inline table; write it as [model_providers] sections"));

    const std::string provider_key = std::string(kProviderPriorPrefix) + input.provider_id;
    {
        // A provider entry is recorded as its rendered text in a plain string, or as null when it
        // did not exist; restore_item_from_prior relies on this form.
        const toml::Item* entry = root.get_table_like("model_providers")->get(input.provider_id);
        prior.insert_or_assign(provider_key, entry ? json::Value(entry->render()) : json::Value());
    }

    set_kept(root, "model", input.model);
    set_kept(root, "localeOverride", "zh-CN");
    set_kept(root, "model_provider", input.provider_id);
    set_or_remove(root, "model_reasoning_effort", input.model_reasoning_effort);
    set_or_remove(root, "service_tier", input.service_tier);
    set_kept(root, "preferred_auth_method", "apikey");
    if (input.full_access) {
        set_kept(root, "approval_policy", "never");
        set_kept(root, "sandbox_mode", "danger-full-access");
    } else {
        // Without full access both keys are removed, so an earlier "danger-full-access" does not
        // stay in force, except with a local endpoint, where the snapshot returns the user's own
        // values.
        root.remove("approval_policy");
        root.remove("sandbox_mode");
    }

    // The dereference holds because the code above has either inserted a table here or refused an
    // inline one.
    toml::Table& providers = *root.get("model_providers")->as_table();
    if (!providers.contains(input.provider_id)) providers.insert(input.provider_id, toml::Item(toml::Table()));
    toml::Item* entry_item = providers.get(input.provider_id);
    if (!entry_item) return fail(ambiguous_error("provider table disappeared while planning"));
    toml::Table* entry = entry_item->as_table();
    if (!entry) return fail(ambiguous_error(fmt::format("model provider {} is not a table", input.provider_id)));
    set_kept(*entry, "name", input.provider_name);
    // A given base_url is written as it stands; only the relay address gets its "/v1".
    set_kept(*entry, "base_url", base_url ? *base_url : relay_v1(input.relay_base_url));
    set_kept(*entry, "wire_api", "responses");
    entry->set_keeping_decor("supports_websockets", toml::Value::boolean(true));
    set_kept(*entry, "experimental_bearer_token", input.api_key);
    // With these lines gone and requires_openai_auth false, the token is the only one of the three
    // credentials check_active_provider_credential can find.
    entry->remove("env_key");
    entry->remove("env_key_instructions");
    entry->set_keeping_decor("requires_openai_auth", toml::Value::boolean(false));

    // The legacy repair's alias of this provider follows it.
    if (const toml::Item* custom = providers.get("custom"); custom && repair::is_legacy_route_for(*custom, input.provider_id)) {
        // Recorded before the insert below replaces it: a section as plain text, another form as
        // an item object, which is how restore_item_from_prior tells them apart.
        prior.insert_or_assign(std::string(kCustomPriorKey),
                               custom->is_table() ? json::Value(custom->render()) : toml_item_to_prior_value(*custom));
        // Looked up after the edits, so the alias is built from the new address and token.
        const toml::Item* source = providers.get(input.provider_id);
        if (!source) return fail(ambiguous_error("source provider missing while updating legacy route"));
        if (!source->is_table()) return fail(ambiguous_error("source provider is not a table"));
        providers.insert("custom", repair::legacy_route_entry(*source, input.provider_id, custom));
    }
    // The [model_providers.<id>] sections already imply the parent, so its own header need not
    // appear in the rendered text.
    providers.set_implicit(true);

    if (input.windows_sandbox) {
        if (!root.contains("windows")) root.insert("windows", toml::Item(toml::Table()));
        toml::Table* windows = root.get_table_like("windows");
        if (!windows) return fail(ambiguous_error("windows config is not a table"));
        // An existing sandbox choice stays; the input only fills a gap.
        if (!windows->contains("sandbox")) windows->insert("sandbox", toml::Item(toml::Value::string(*input.windows_sandbox)));
    }

    if (base_url) {
        // Undoes the edits to the snapshot keys. If approval_policy was "on-request", it was
        // removed or set to "never" above and is "on-request" again here; a key the user never had
        // is removed.
        for (auto& [key, item] : snapshot) {
            if (item) root.insert(key, std::move(*item));
            else root.remove(key);
        }
        // A model in the active profile takes precedence over the top-level one, so it must change
        // too. No profile means nothing to do, but a name without a table is an error.
        const toml::Value* profile_value = root.get_value("profile");
        if (const std::string* name = profile_value ? profile_value->as_string() : nullptr) {
            toml::Table* profiles = root.get_table_like("profiles");
            toml::Table* profile = profiles ? profiles->get_table_like(*name) : nullptr;
            if (!profile) return fail(ambiguous_error("active profile is missing or invalid"));
            json::Object local;
            // The profile's name is stored with its old model, so the value can be returned to
            // that profile even if another becomes active. The old model is read before it is
            // overwritten.
            local.insert_or_assign("name", json::Value(*name));
            local.insert_or_assign("value", prior_of(*profile, "model"));
            prior.insert_or_assign(std::string(kLocalProfilePriorKey), json::Value(std::move(local)));
            set_kept(*profile, "model", input.model);
        }
    }

    CodexConfigPlan plan;
    plan.after = doc.render();
    // Both checks read the rendered text, parsed once.
    auto rendered = toml::parse_document(plan.after);
    if (!rendered) {
        if (input.codex_multi_agent) return fail(ambiguous_error("Codex config.toml is invalid TOML"));
        return fail(ambiguous_error(rendered.error().message()));
    }
    TRY(verify_codex_multi_agent(*rendered, input.codex_multi_agent));
    TRY(check_active_provider_credential(*rendered, input.provider_id));
    // The move comes after both checks, so a failed plan leaves the caller's document untouched.
    if (rendered_out) *rendered_out = std::move(*rendered);
    plan.path = codex_config_path().string();
    plan.before = current.value_or(std::string());
    plan.prior_values = json::Value(std::move(prior));
    // An absent file and an empty one both give an empty "before"; this flag tells them apart.
    plan.created = !current.has_value();
    return plan;
}

// Reverses toml_item_to_prior_value. A null prior gives none, which stands for a key that was
// absent, but so does stored text that no longer parses.
std::optional<toml::Item> prior_value_to_toml_item(const json::Value& prior) {
    if (const auto* s = prior.if_string()) return toml::Item(toml::Value::string(*s));
    const json::Value* text = prior.get("__toml_item");
    if (!text || !text->is_string()) return std::nullopt;
    // Parsing the stored source instead of rebuilding the value brings back its quoting and
    // comment: 'a' returns as 'a', not as "a".
    auto doc = toml::parse_document(std::string(kRestoreItemMarker) + *text->if_string());
    if (!doc) return std::nullopt;
    return doc->root().remove("__kavex_restore_item");
}

std::optional<toml::Item> provider_text_to_table(std::string_view text) {
    auto doc = toml::parse_document(std::string(kRestoreProviderMarker) + std::string(text));
    if (!doc) return std::nullopt;
    auto item = doc->root().remove("__kavex_restore_provider");
    if (!item || !item->is_table()) return std::nullopt;
    return item;
}

// For provider entries only: here a plain string is the text of a section, while for a top-level
// key it is the value itself. Passing "high" from model_reasoning_effort would try to parse it as
// TOML lines and give none.
std::optional<toml::Item> restore_item_from_prior(const json::Value& prior) {
    if (const auto* s = prior.if_string()) return provider_text_to_table(*s);
    return prior_value_to_toml_item(prior);
}

}  // namespace kavex::codex
