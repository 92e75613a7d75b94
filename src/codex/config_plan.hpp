#pragma once
// The plan of Codex's config.toml for a binding: the current text edited in
// place (comments, layout and every key the system does not manage kept), the
// new text, and the previous form of every value it replaced, so that the
// writer can record them and a disconnect can put them back. Text only: no
// file is touched here.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "binding/client_write_input.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/toml/document.hpp"
#include "repair/legacy_config.hpp"

namespace kavex::codex {

// The top-level keys the system manages, in the order they are recorded and restored.
inline constexpr std::array<std::string_view, 8> kManagedTopLevelKeys{
    "localeOverride", "model",           "model_provider", "model_reasoning_effort",
    "service_tier",   "preferred_auth_method", "approval_policy", "sandbox_mode"};

inline constexpr std::string_view kProviderPriorPrefix = "model_providers.";
inline constexpr std::string_view kCustomPriorKey = "model_providers.custom";
inline constexpr std::string_view kLocalProfilePriorKey = "__local_profile_model";

struct CodexConfigPlan {
    std::string path;    // config.toml as shown to the user
    std::string before;  // empty when there was no file
    std::string after;
    json::Value prior_values;  // an object in insertion order
    bool created = false;
};

// `current` none: the file does not exist. `base_url` given: a local endpoint,
// whose mode keeps the user's own choices of the five snapshot keys.
// `rendered`: where the plan's text, as the plan's checks read it, is handed
// to a caller that reads that text again.
Result<CodexConfigPlan> plan_codex_config(const std::optional<std::string>& current,
                                          const binding::ClientWriteInput& input,
                                          const std::optional<std::string>& base_url,
                                          toml::Document* rendered = nullptr);

// A string in its plain form (basic quotes, no comment) as its text; any other
// item as {"__toml_item": its rendering}.
json::Value toml_item_to_prior_value(const toml::Item& item);
// A string value that takes over the existing value's whitespace and comment.
toml::Value set_string_keeping_decor(const toml::Item* existing, std::string_view text);
// The active provider, when it is `provider_id` and not "openai", must carry a credential line.
Status check_active_provider_credential(std::string_view text, std::string_view provider_id);
Status check_active_provider_credential(const toml::Document& parsed, std::string_view provider_id);

// ---- restore of recorded prior values

// A string gives a string value; {"__toml_item": text} the item that text
// reads as; anything else (or text that does not read) none.
std::optional<toml::Item> prior_value_to_toml_item(const json::Value& prior);
// The recorded text of a provider entry read back as a table.
std::optional<toml::Item> provider_text_to_table(std::string_view text);
// A string is a provider table's text; anything else goes by prior_value_to_toml_item.
std::optional<toml::Item> restore_item_from_prior(const json::Value& prior);

}  // namespace kavex::codex
