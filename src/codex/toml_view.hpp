#pragma once
// Read-only view of a parsed config.toml as Codex resolves it: the active
// profile, keys looked up in the profile before the top level, the effective
// provider and its entry.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/toml/document.hpp"

namespace kavex::codex {

// A key of the active profile's table when it has it (and there is a
// profile), else the root table's; none when neither has it.
inline const toml::Item* lookup_profile_then_root(const toml::Table* profile, const toml::Table* root,
                                                  std::string_view key) {
    if (profile)
        if (const toml::Item* i = profile->get(key)) return i;
    return root ? root->get(key) : nullptr;
}

struct CodexTomlView {
    std::optional<toml::Document> own;         // the document read, when the view holds its own
    const toml::Document* doc = nullptr;       // the document viewed: `own`, or one that outlives the view
    const toml::Item* profile_item = nullptr;  // the entry the string `profile` names, when it exists
    const toml::Table* profile = nullptr;      // that entry when it is a table
    bool profile_ok = true;                    // no `profile`, or one naming a table

    // None when the bytes are not UTF-8 or not TOML.
    static std::optional<CodexTomlView> read(std::string_view bytes) {
        if (!json::valid_utf8(bytes)) return std::nullopt;
        auto parsed = toml::parse_document(bytes);
        if (!parsed) return std::nullopt;
        std::optional<CodexTomlView> view(std::in_place);
        view->own = std::move(*parsed);
        view->doc = &*view->own;
        view->find_profile();
        return view;
    }
    // A document read already, which outlives the view.
    static CodexTomlView over(const toml::Document& document) {
        CodexTomlView view;
        view.doc = &document;
        view.find_profile();
        return view;
    }

    CodexTomlView() = default;
    CodexTomlView(CodexTomlView&& o) noexcept { *this = std::move(o); }
    CodexTomlView& operator=(CodexTomlView&& o) noexcept {
        // The pointers point into the document's tables, which move with it.
        own = std::move(o.own);
        doc = own ? &*own : o.doc;
        profile_item = o.profile_item;
        profile = o.profile;
        profile_ok = o.profile_ok;
        return *this;
    }

    // The profile's item for the key when it has one, else the top level's.
    [[nodiscard]] const toml::Item* lookup(std::string_view key) const {
        return lookup_profile_then_root(profile, &doc->root(), key);
    }
    // The effective provider id; a value that is not a string counts as "openai".
    [[nodiscard]] std::string effective_provider() const {
        const toml::Item* item = lookup("model_provider");
        const toml::Value* v = item ? item->as_value() : nullptr;
        return v && v->as_string() ? *v->as_string() : std::string("openai");
    }
    [[nodiscard]] const toml::Item* provider_entry(const std::string& id) const {
        const toml::Table* providers = doc->root().get_table_like("model_providers");
        return providers ? providers->get(id) : nullptr;
    }

private:
    void find_profile() {
        const toml::Table& root = doc->root();
        if (const toml::Item* p = root.get("profile")) {
            const toml::Value* v = p->as_value();
            const toml::Table* profiles = root.get_table_like("profiles");
            if (v && v->as_string() && profiles) profile_item = profiles->get(*v->as_string());
            profile = profile_item ? profile_item->as_table_like() : nullptr;
            profile_ok = profile != nullptr;
        }
    }
};

}  // namespace kavex::codex
