/*
 * Writes one provider entry into the config text of several coding clients and takes it out again,
 * in TOML, YAML or JSONC. Writing passes common checks, then goes to the writer of that client's
 * format, which checks the existing structure before it replaces the entry. Restoring compares
 * three texts: the current one, the one before the write and the one that was applied. If the
 * written parts have changed since, it refuses; otherwise it undoes just those parts and keeps the
 * user's other edits. The functions take and return texts, and the environment matters only for
 * finding config paths.
 */
#include "clients/group_a.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "clients/client_files.hpp"
#include "core/jsonc/document.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/toml/document.hpp"
#include "platform/text_units.hpp"

namespace kavex::clients {

namespace {

namespace fs = std::filesystem;

// This is a single key with a slash in it, not two nested tables. write_kimi uses it both as the
// key under "models" and as the value of default_model, and the two must match.
constexpr std::string_view kKimiModelEntry = "kavex_desktop/selected";
// A MiniMax default starting with this prefix points at the entry written here; the rest of the
// string is the model name.
constexpr std::string_view kMinimaxOwnPrefix = "custom_provider:kavex_desktop/";

// Returns the bare error, which converts to whichever Result or Status the caller returns. Most
// refusals share this one general sentence, so the cause is not told apart.
std::unexpected<KavexError> refuse() { return fail(refusal(kGroupARefusal)); }

// A variable set to an empty string counts as unset. The value is copied because later changes to
// the environment may invalidate getenv's pointer.
std::optional<std::string> nonempty_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

bool is_blank_text(std::string_view text) { return trim_unicode_space(text).empty(); }

// ---- common checks

Status common_checks(const LocalProviderWrite& w) {
    // The writers do not repeat these checks; they count on write_group_a_provider having run
    // them. An absent current text passes and is later treated as an empty config.
    if (check_secure_endpoint(w.base_url).fault != EndpointFault::none) return refuse();
    if (!is_usable_text(w.key) || !is_usable_text(w.model)) return refuse();
    if (w.current && !platform::is_valid_utf8(*w.current)) return refuse();
    return {};
}

// A missing or zero window has its own message, unlike the general refusal. TOML integers are
// signed 64-bit here, so 9223372036854775807 is the largest value accepted and anything above is
// refused instead of turning negative.
Result<std::int64_t> context_window(const LocalProviderWrite& w) {
    if (!w.context_window || *w.context_window == 0) return fail(refusal(kContextWindowRequired));
    if (*w.context_window > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refuse();
    return static_cast<std::int64_t>(*w.context_window);
}

// ---- TOML: Kimi Code and Grok Build

Result<toml::Document> parse_toml(std::string_view text) {
    auto doc = toml::parse_document(text);
    if (!doc) return refuse();
    return std::move(*doc);
}

// A missing table is created on the spot, while a key that holds something other than a table is
// refused. restore_toml later removes tables that were created this way and are left empty.
Result<toml::Table*> table_like(toml::Table& root, std::string_view key) {
    toml::Table* t = root.get_or_insert_table_like(key);
    if (!t) return refuse();
    return t;
}

// Run before a default is replaced: an absent key or a string passes, and a value of another type
// is refused instead of being overwritten.
Status string_or_absent(const toml::Table& table, std::string_view key) {
    if (const toml::Item* item = table.get(key)) {
        const toml::Value* v = item->as_value();
        if (!v || v->type() != toml::ValueType::String) return refuse();
    }
    return {};
}

toml::Table fresh_table(std::initializer_list<std::pair<std::string_view, toml::Value>> entries) {
    toml::Table t;
    for (const auto& [k, v] : entries) t.insert(k, toml::Item(v));
    return t;
}

// Three places have to agree for Kimi: the provider table, the model entry naming that provider,
// and default_model naming that model entry.
Result<std::string> write_kimi(const LocalProviderWrite& w) {
    const std::int64_t window = TRY(context_window(w));
    toml::Document doc = TRY(parse_toml(w.current.value_or("")));
    // Maps the program's format name to the client's, for example "gemini_native" to
    // "google-genai". An unknown format is refused before any edit.
    std::string_view type;
    if (w.api_format == "anthropic") type = "anthropic";
    else if (w.api_format == "openai_chat") type = "openai";
    else if (w.api_format == "openai_responses") type = "openai_responses";
    else if (w.api_format == "gemini_native") type = "google-genai";
    else return refuse();
    toml::Table& root = doc.root();
    TRY(string_or_absent(root, "default_model"));
    toml::Table* providers = TRY(table_like(root, "providers"));
    toml::Table* models = TRY(table_like(root, "models"));
    // Without permission to replace, either half of an earlier entry is enough to refuse. The
    // tables possibly created above exist only in the local document, so a refusal changes nothing
    // for the caller.
    if (!w.replace_allowed && (providers->contains(kGroupAProvider) || models->contains(kKimiModelEntry))) return refuse();
    // The entry is replaced whole, so keys left from an earlier one do not survive.
    providers->insert(kGroupAProvider, toml::Item(fresh_table({{"type", toml::Value::string(type)},
                                                               {"base_url", toml::Value::string(w.base_url)},
                                                               {"api_key", toml::Value::string(w.key)}})));
    models->insert(kKimiModelEntry, toml::Item(fresh_table({{"provider", toml::Value::string(kGroupAProvider)},
                                                            {"model", toml::Value::string(w.model)},
                                                            {"max_context_size", toml::Value::integer(window)}})));
    root.set_keeping_decor("default_model", toml::Value::string(kKimiModelEntry));
    return doc.render();
}

Result<std::string> write_grok(const LocalProviderWrite& w) {
    const std::int64_t window = TRY(context_window(w));
    toml::Document doc = TRY(parse_toml(w.current.value_or("")));
    if (w.api_format != "openai_responses") return refuse();
    toml::Table& root = doc.root();
    toml::Table* models = TRY(table_like(root, "models"));
    TRY(string_or_absent(*models, "default"));
    toml::Table* model = TRY(table_like(root, "model"));
    if (!w.replace_allowed && model->contains(kGroupAProvider)) return refuse();
    model->insert(kGroupAProvider, toml::Item(fresh_table({{"model", toml::Value::string(w.model)},
                                                           {"name", toml::Value::string(w.model)},
                                                           {"base_url", toml::Value::string(w.base_url)},
                                                           {"api_key", toml::Value::string(w.key)},
                                                           {"api_backend", toml::Value::string("responses")},
                                                           {"context_window", toml::Value::integer(window)}})));
    models->set_keeping_decor("default", toml::Value::string(kGroupAProvider));
    return doc.render();
}

// The JSON of k1 / k2 inside a plain table, none when absent.
const json::Value* inner(const json::Value& root, std::string_view k1, std::string_view k2) {
    const json::Value* outer = root.get(k1);
    return outer && outer->is_object() ? outer->get(k2) : nullptr;
}

// The caller guarantees that current is set; a missing before is read as an empty document.
Result<std::optional<std::string>> restore_toml(bool kimi, const std::optional<std::string>& current,
                                                const std::optional<std::string>& before, std::string_view applied) {
    toml::Document now = TRY(parse_toml(*current));
    toml::Document earlier = TRY(parse_toml(before.value_or("")));
    // The comparison uses plain JSON values, so comments or spacing changed by the user do not
    // count as a change to the entry.
    const json::Value now_plain = toml::to_json(now.root());
    const json::Value written_plain = toml::to_json(TRY(parse_toml(applied)).root());
    // These are the two places each client's writer touched inside tables. Kimi's third,
    // default_model, sits at the root and is handled apart.
    const std::pair<std::string_view, std::string_view> pairs[2] = {
        kimi ? std::pair{std::string_view("providers"), kGroupAProvider} : std::pair{std::string_view("model"), kGroupAProvider},
        kimi ? std::pair{std::string_view("models"), kKimiModelEntry} : std::pair{std::string_view("models"), std::string_view("default")},
    };
    // An entry or default that differs from what was written belongs to the user by now. Refusing
    // here, before the first edit, avoids overwriting that choice.
    for (const auto& [k1, k2] : pairs)
        if (!json_equal_opt(inner(now_plain, k1, k2), inner(written_plain, k1, k2))) return refuse();
    if (kimi && !json_equal_opt(now_plain.get("default_model"), written_plain.get("default_model"))) return refuse();

    toml::Table& root = now.root();
    // Each place gets its earlier item back, or is removed when there was none.
    for (const auto& [k1, k2] : pairs) {
        std::optional<toml::Item> copy;
        const toml::Table* earlier_k1 = earlier.root().get_table_like(k1);
        if (earlier_k1)
            if (const toml::Item* item = earlier_k1->get(k2)) copy = *item;
        toml::Table* t = TRY(table_like(root, k1));
        if (copy) t->insert(k2, std::move(*copy));
        else t->remove(k2);
        // A table goes only if it was absent before and is empty now. If the write created [model]
        // and the user has since added a second entry, the table stays with that entry; a table
        // that was there before stays even when empty.
        if (!earlier.root().contains(k1) && t->empty()) root.remove(k1);
    }
    if (kimi) {
        if (const toml::Item* item = earlier.root().get("default_model")) root.insert("default_model", *item);
        else root.remove("default_model");
    }
    return std::optional<std::string>(now.render());
}

// ---- YAML: MiniMax

std::string minimax_file_name() {
    // The name serves messages and the parser, not file access, so a path that cannot be resolved
    // falls back to the bare file name and does not stop the edit.
    auto path = group_a_config_path("mcode");
    return path ? path->string() : std::string("config.yaml");
}

// The editor's refusal keeps the general sentence and names the file and line.
KavexError editor_refusal(const KavexError& e) {
    KavexError out = refusal(kGroupARefusal);
    // Only an error carrying a line number gets the longer sentence. File and line are also
    // attached as parameters, so a caller can read them without parsing the text.
    if (const json::Value* line = e.param("line")) {
        const std::string file = minimax_file_name();
        out = refusal(fmt::format("{}（{} 第 {} 行无法安全修改）", kGroupARefusal, file, line->as_u64().value_or(0)));
        out.with_param("file", json::Value(file));
        out.with_param("line", *line);
    }
    return out;
}

// Searches the whole tree, mapping keys included, since a tag or alias may sit at any depth. An
// alias stands for content defined elsewhere, so its place in the text does not show its full
// value.
bool has_tag_or_alias(const yaml::Value& v) {
    using Kind = yaml::Value::Kind;
    if (v.kind() == Kind::Tagged || v.kind() == Kind::Alias) return true;
    for (const auto& item : v.items())
        if (has_tag_or_alias(item)) return true;
    for (const auto& e : v.entries())
        if (has_tag_or_alias(e.key) || has_tag_or_alias(e.value)) return true;
    return false;
}

// Blank text is read as "{}" because an empty YAML document is null, not a mapping, and a new or
// empty file would otherwise be refused.
Result<yaml::Value> minimax_value(std::string_view text) {
    auto v = yaml::read_value(is_blank_text(text) ? std::string_view("{}\n") : text);
    if (!v || !v->is_mapping()) return refuse();
    return std::move(*v);
}

// Gives null both when there is no entry and when custom_provider is not a mapping; a caller that
// must tell these apart checks the mapping itself.
const yaml::Value* own_entry(const yaml::Value& root) {
    const yaml::Value* cp = root.find("custom_provider");
    return cp && cp->is_mapping() ? cp->find(kGroupAProvider) : nullptr;
}

// The text is read twice: as plain values for the checks, and as an editable document for the
// change. The user's default models are checked but not altered.
Result<std::string> write_minimax(const LocalProviderWrite& w) {
    std::string_view api;
    if (w.api_format == "anthropic") api = "anthropic-messages";
    else if (w.api_format == "openai_chat") api = "openai-completions";
    else if (w.api_format == "openai_responses") api = "openai-responses";
    else return refuse();
    // The document parser below gets this text directly, so the blank case has to be replaced here
    // as well as in minimax_value.
    const std::string text = !w.current || is_blank_text(*w.current) ? std::string("{}\n") : *w.current;
    yaml::Value value = TRY(minimax_value(text));
    if (has_tag_or_alias(value)) return refuse();
    if (const yaml::Value* cp = value.find("custom_provider")) {
        if (!cp->is_mapping()) return refuse();
        if (!w.replace_allowed && cp->find(kGroupAProvider)) return refuse();
    }
    // The entry written below lists just one model, so a default pointing into it must name that
    // model. With w.model "b", "custom_provider:kavex_desktop/a" is refused because "a" would
    // vanish; a default that names another provider passes.
    for (std::string_view key : {"defaultModel", "defaultLightModel"}) {
        const yaml::Value* d = value.find(key);
        if (!d) continue;
        if (!d->is_string()) return refuse();
        if (d->text().starts_with(kMinimaxOwnPrefix) && d->text().substr(kMinimaxOwnPrefix.size()) != w.model) return refuse();
    }
    auto doc = yaml::Document::parse(text, minimax_file_name());
    if (!doc || !doc->root() || !doc->root()->is_mapping()) return refuse();
    // Repeats the tag and alias check on the document's own nodes, since these are what the edit
    // works on.
    for (const auto& e : doc->root()->entries)
        if (yaml::has_tag_or_alias(e.key) || yaml::has_tag_or_alias(e.value)) return refuse();
    // The parent mapping has to exist before the entry can be set under it. The check after it
    // covers a node that is present but is no mapping.
    if (!yaml_entry_value(*doc->root(), "custom_provider"))
        if (auto s = doc->set({}, "custom_provider", yaml::Value::mapping()); !s) return fail(editor_refusal(s.error()));
    if (!yaml_entry_mapping(*doc->root(), "custom_provider")) return refuse();

    yaml::Value entry = yaml::Value::mapping();
    entry.set("name", yaml::Value::string("Kavex"));
    entry.set("kind", yaml::Value::string("custom"));
    entry.set("enabled", yaml::Value::boolean(true));
    entry.set("api", yaml::Value::string(api));
    yaml::Value options = yaml::Value::mapping();
    options.set("baseURL", yaml::Value::string(w.base_url));
    options.set("apiKey", yaml::Value::string(w.key));
    entry.set("options", std::move(options));
    yaml::Value model = yaml::Value::mapping();
    model.set("name", yaml::Value::string(w.model));
    // Models are keyed by name, and the name is repeated inside the entry.
    yaml::Value models = yaml::Value::mapping();
    models.set(w.model, std::move(model));
    entry.set("models", std::move(models));
    if (auto s = doc->set({"custom_provider"}, kGroupAProvider, entry); !s) return fail(editor_refusal(s.error()));

    // Reading the result back proves that rendering kept the key intact. A key made of digits, for
    // instance, must return as a string with the same characters, not as a number.
    std::string out = doc->render();
    auto back = yaml::read_value(out);
    if (!back) return refuse();
    const yaml::Value* written = own_entry(*back);
    const yaml::Value* opts = written && written->is_mapping() ? written->find("options") : nullptr;
    const yaml::Value* key = opts && opts->is_mapping() ? opts->find("apiKey") : nullptr;
    if (!key || !key->is_string() || key->text() != w.key) return refuse();
    return out;
}

// Unlike the TOML and JSONC versions, this one only removes the entry and cannot put an earlier
// one back.
Result<std::optional<std::string>> restore_minimax(const std::optional<std::string>& current,
                                                   const std::optional<std::string>& before, std::string_view applied) {
    yaml::Value now = TRY(minimax_value(*current));
    yaml::Value written = TRY(minimax_value(applied));
    yaml::Value earlier = TRY(minimax_value(before.value_or("")));
    // A default that still points at the entry would name nothing after the removal, so the user
    // has to choose another one first.
    for (std::string_view key : {"defaultModel", "defaultLightModel"})
        if (const yaml::Value* d = now.find(key); d && (!d->is_string() || d->text().starts_with(kMinimaxOwnPrefix)))
            return refuse();
    const yaml::Value* a = own_entry(now);
    const yaml::Value* b = own_entry(written);
    // Passes when both texts lack the entry or both hold equal ones; an entry on one side only, or
    // a changed one, is refused.
    if ((a == nullptr) != (b == nullptr) || (a && !(*a == *b))) return refuse();
    // An entry that existed before the write would have to be rebuilt, not removed, so this case
    // ends here.
    if (own_entry(earlier)) return refuse();

    auto doc = yaml::Document::parse(is_blank_text(*current) ? std::string_view("{}\n") : std::string_view(*current),
                                     minimax_file_name());
    if (!doc || !doc->root() || !doc->root()->is_mapping() || !yaml_entry_mapping(*doc->root(), "custom_provider"))
        return refuse();
    if (auto r = doc->remove({"custom_provider"}, kGroupAProvider); !r) return fail(editor_refusal(r.error()));
    // The node is looked up again because the removal has changed the tree. The parent goes only
    // when it was absent before and has no entries left.
    const yaml::Node* left = yaml_entry_mapping(*doc->root(), "custom_provider");
    if (!earlier.find("custom_provider") && left && left->entries.empty())
        if (auto r = doc->remove({}, "custom_provider"); !r) return fail(editor_refusal(r.error()));
    std::string out = doc->render();
    auto back = yaml::read_value(out);
    // The mapping test comes first because the text left over need not be a mapping; such a result
    // cannot hold the entry and passes.
    if (!back || (back->is_mapping() && own_entry(*back))) return refuse();
    return std::optional<std::string>(std::move(out));
}

// ---- JSONC: Qoder and Qoder CN

Result<jsonc::JsoncDocument> qoder_document(std::string_view text) {
    // Blank text becomes an empty object, and leading byte order marks are dropped before parsing.
    return jsonc::parse_jsonc(is_blank_text(text) ? std::string_view("{}") : without_leading_boms(text));
}

// The change is made on a copy of the parsed value and then carried into the existing document,
// instead of the user's file being written anew from the value.
Result<std::string> write_qoder(const LocalProviderWrite& w) {
    std::string_view protocol;
    if (w.api_format == "anthropic") protocol = "anthropic";
    else if (w.api_format == "openai_chat") protocol = "openai";
    else if (w.api_format == "openai_responses") protocol = "openai-responses";
    else return refuse();
    jsonc::JsoncDocument doc = TRY(qoder_document(w.current.value_or("")));
    for (std::string_view key : {"providers", "model"}) {
        // JSONC text may repeat a key while the parsed value shows a single one. With two "model"
        // members it would be unclear which one an edit should reach, so two or more are refused.
        if (TRY(jsonc::count_jsonc_key(doc, key)) >= 2) return refuse();
        if (const json::Value* v = doc.current.get(key); v && !v->is_object()) return refuse();
    }
    if (const json::Value* name = json::pointer(doc.current, "/model/name"); name && !name->is_string()) return refuse();

    json::Value copy = doc.current;
    json::Object& root = copy.as_object_mut();
    if (!root.contains("providers")) root.insert_or_assign("providers", json::Value::object());
    json::Object& providers = root.find("providers")->as_object_mut();
    if (!w.replace_allowed && providers.contains(kGroupAProvider)) return refuse();
    json::Object entry;
    entry.insert_or_assign("displayName", json::Value("Kavex"));
    entry.insert_or_assign("type", json::Value("openai-compatible"));
    entry.insert_or_assign("protocol", json::Value(protocol));
    entry.insert_or_assign("baseUrl", json::Value(w.base_url));
    entry.insert_or_assign("apiKey", json::Value(w.key));
    entry.insert_or_assign("model", json::Value(w.model));
    // The model is named twice: directly in the entry and as the only element of its "models"
    // list.
    json::Object listed;
    listed.insert_or_assign("model", json::Value(w.model));
    entry.insert_or_assign("models", json::Value(json::Array{json::Value(std::move(listed))}));
    providers.insert_or_assign(std::string(kGroupAProvider), json::Value(std::move(entry)));
    if (!root.contains("model")) root.insert_or_assign("model", json::Value::object());
    // The selected name joins provider and model with a slash, so model "m1" gives the provider's
    // key followed by "/m1".
    root.find("model")->as_object_mut().insert_or_assign("name", json::Value(fmt::format("{}/{}", kGroupAProvider, w.model)));
    TRY(jsonc::edit_jsonc_in_place(doc, copy));
    return jsonc::render_jsonc_checked(doc);
}

Result<std::optional<std::string>> restore_qoder(const std::optional<std::string>& current,
                                                 const std::optional<std::string>& before, std::string_view applied) {
    jsonc::JsoncDocument now = TRY(qoder_document(*current));
    jsonc::JsoncDocument earlier = TRY(qoder_document(before.value_or("")));
    jsonc::JsoncDocument written = TRY(qoder_document(applied));
    const std::pair<std::string_view, std::string_view> pairs[] = {{"providers", kGroupAProvider}, {"model", "name"}};
    // Both the entry and the selected model name must still be as written; picking another model
    // in the client since then is enough to refuse.
    for (const auto& [k1, k2] : pairs)
        if (!json_equal_opt(inner(now.current, k1, k2), inner(written.current, k1, k2))) return refuse();

    json::Value copy = now.current;
    json::Object& root = copy.as_object_mut();
    for (const auto& [k1, k2] : pairs) {
        // With an earlier name "x", "x" comes back. With no earlier "model" object the name is
        // removed, and the object too if nothing else is in it; {"name":"…","t":1} is left as
        // {"t":1}.
        const json::Value* from_before = inner(earlier.current, k1, k2);
        json::Value* host = root.find(k1);
        // The parent must still be an object, because both putting back and removing work inside
        // it.
        if (!host || !host->is_object()) return refuse();
        json::Object& obj = host->as_object_mut();
        if (from_before) obj.insert_or_assign(std::string(k2), *from_before);
        else obj.shift_remove(k2);
        if (!earlier.current.get(k1) && obj.empty()) root.shift_remove(k1);
    }
    TRY(jsonc::edit_jsonc_in_place(now, copy));
    return std::optional<std::string>(TRY(jsonc::render_jsonc_checked(now)));
}

}  // namespace

const yaml::Node* yaml_entry_value(const yaml::Node& mapping, std::string_view key) {
    return mapping.is_mapping() ? mapping.value_of(key) : nullptr;
}

const yaml::Node* yaml_entry_mapping(const yaml::Node& mapping, std::string_view key) {
    const yaml::Node* v = yaml_entry_value(mapping, key);
    return v && v->is_mapping() ? v : nullptr;
}

// A relative folder is refused because its meaning would depend on the directory the program was
// started in.
Result<fs::path> resolve_client_dir(const char* variable, std::string_view folder) {
    fs::path dir = nonempty_env(variable) ? fs::path(*nonempty_env(variable)) : home_dir() / folder;
    if (!dir.is_absolute()) return refuse();
    return dir;
}

Result<fs::path> group_a_config_path(std::string_view id) {
    if (id == "kimi") return TRY(resolve_client_dir("KIMI_CODE_HOME", ".kimi-code")) / "config.toml";
    if (id == "qoder") return TRY(resolve_client_dir("QODER_CONFIG_DIR", ".qoder")) / "settings.json";
    if (id == "qoder_cn") return TRY(resolve_client_dir("QODERCN_CONFIG_DIR", ".qoder-cn")) / "settings.json";
    // MINIMAX_DATA_DIR wins over MAVIS_DATA_DIR, and the home folder is used only when both are
    // unset or empty. The absolute-path rule is applied here again because this branch does not go
    // through resolve_client_dir.
    if (id == "mcode") {
        auto dir = nonempty_env("MINIMAX_DATA_DIR");
        if (!dir) dir = nonempty_env("MAVIS_DATA_DIR");
        fs::path path = dir ? fs::path(*dir) : home_dir() / ".minimax";
        if (!path.is_absolute()) return refuse();
        return path / "config.yaml";
    }
    if (id == "grokbuild") return home_dir() / ".grok/config.toml";
    return refuse();
}

// The common checks come first, so an unusable endpoint, key or model is refused before any config
// is parsed.
Result<std::string> write_group_a_provider(std::string_view id, const LocalProviderWrite& w) {
    TRY(common_checks(w));
    if (id == "kimi") return write_kimi(w);
    if (id == "grokbuild") return write_grok(w);
    if (id == "mcode") return write_minimax(w);
    if (id == "qoder" || id == "qoder_cn") return write_qoder(w);
    return refuse();
}

Result<std::optional<std::string>> restore_group_a_config(std::string_view id, const LocalProviderRestore& r) {
    if (id != "kimi" && id != "grokbuild" && id != "mcode" && id != "qoder" && id != "qoder_cn") return refuse();
    // A config that is gone holds nothing to undo and is refused. The restore functions
    // dereference current relying on this test.
    if (!r.current) return refuse();
    // If nothing has changed since the write, the earlier text is returned byte for byte without
    // parsing, formatting included. An empty optional passes through and means there was no text
    // before.
    if (*r.current == r.applied) return r.before;
    // Only texts that have to be parsed need to be valid UTF-8, which is why this follows the
    // shortcut above.
    for (const std::string* text : {&*r.current, &r.applied})
        if (!platform::is_valid_utf8(*text)) return refuse();
    if (r.before && !platform::is_valid_utf8(*r.before)) return refuse();
    if (id == "kimi" || id == "grokbuild") return restore_toml(id == "kimi", r.current, r.before, r.applied);
    if (id == "mcode") return restore_minimax(r.current, r.before, r.applied);
    return restore_qoder(r.current, r.before, r.applied);
}

}  // namespace kavex::clients
