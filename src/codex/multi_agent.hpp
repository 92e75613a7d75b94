#pragma once
// Codex's multi-agent keys in config.toml (features.multi_agent, agents.enabled,
// agents.max_threads, agents.max_concurrent_threads_per_session), set from the
// Codex agent's request at the top level and in the active profile alike. Every
// apply returns an undo receipt of the renderings it replaced; undo puts back
// only what nobody changed since.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/toml/document.hpp"
#include "settings/settings_records.hpp"

namespace kavex::codex {

// The key of the receipt among the prior values of config.toml's record.
inline constexpr std::string_view kMultiAgentReceiptKey = "codex_multi_agent_v1";

struct FieldReceipt {
    std::string table;
    std::string key;
    std::optional<std::string> before;  // the item's rendering before apply; none: absent
    std::optional<std::string> after;

    static auto json_record() {
        using R = FieldReceipt;
        return json::record<R>("FieldReceipt", json::lenient, json::field("table", &R::table),
                               json::field("key", &R::key), json::field("before", &R::before),
                               json::field("after", &R::after));
    }
    friend bool operator==(const FieldReceipt&, const FieldReceipt&) = default;
};

struct ScopeReceipt {
    std::optional<std::string> profile;  // none: the top level
    std::vector<FieldReceipt> fields;

    static auto json_record() {
        using R = ScopeReceipt;
        return json::record<R>("ScopeReceipt", json::lenient, json::field("profile", &R::profile),
                               json::field("fields", &R::fields));
    }
    friend bool operator==(const ScopeReceipt&, const ScopeReceipt&) = default;
};

struct Receipt {
    std::vector<ScopeReceipt> scopes;

    static auto json_record() {
        using R = Receipt;
        return json::record<R>("Receipt", json::lenient, json::field("scopes", &R::scopes));
    }
    friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The name of the active profile (untrimmed), none without `profile`; refuses a
// profile that is not a non-blank string, not defined inline under `profiles`,
// or that holds a `profile` of its own.
Result<std::optional<std::string>> codex_active_profile(const toml::Table& root);

// Sets scope.table.key to the item; a missing table is made inline; a value
// replacing a value takes over its whitespace and comment.
Status set_multi_agent_field(toml::Table& scope, std::string_view table, std::string_view key, toml::Item item);

// Nothing (and no change) without a request; else the receipt as JSON.
Result<std::optional<json::Value>> apply_codex_multi_agent(toml::Document& document,
                                                           const std::optional<settings::CodexMultiAgent>& request);
// Whether the text holds exactly what the request asks for.
Status verify_codex_multi_agent(std::string_view text, const std::optional<settings::CodexMultiAgent>& request);
// The same on a text already parsed.
Status verify_codex_multi_agent(const toml::Document& parsed, const std::optional<settings::CodexMultiAgent>& request);
// Puts back what the receipt recorded, field by field, where the file still
// shows what apply wrote. The two thread limits go back together or not at all.
// A "features" or "agents" table left empty that held none of the keys
// before is removed with them.
Status undo_codex_multi_agent(toml::Document& document, const json::Value* receipt);
// The managed keys of the source (top level and active profile) as fresh values.
Status copy_codex_multi_agent(const toml::Document& source, toml::Document& target);

}  // namespace kavex::codex
