#pragma once
// Which model a further client (Gemini CLI, Antigravity, WorkBuddy, Claude
// Desktop) is verified and configured with: the text-model rules, a key's
// model limits applied to a line's catalog, and the choice when the user
// asked for none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "core/error.hpp"

namespace kavex::agents {

// The last "/" segment (one trailing "/" ignored), lower-cased, begins with
// "gemini-", holds no white space and none of the image, audio and embedding words.
bool is_gemini_text_model(std::string_view model);
// The Claude Desktop adapter's rule (clients::is_claude_desktop_model).
bool is_claude_desktop_model(std::string_view model);
// Not blank, no control character, and not an image, audio, embedding, speech
// or moderation model.
bool is_workbuddy_text_model(std::string_view model);
// The requested model (trimmed) when the key lists it and it is a text model;
// without one the first preferred model the key lists, else its first text model.
Result<std::string> choose_workbuddy_model(const std::vector<std::string>& models,
                                           const std::optional<std::string>& requested);

// A personal key's model limits, when enabled, keep only the listed models (order kept).
void retain_key_limited_models(std::vector<std::string>& catalog, const std::optional<api::UserKey>& key);

// Whether the client can be verified and configured with the model: Gemini
// CLI and Antigravity take text models, Claude Desktop its adapter's models,
// the others any.
bool model_suits_client(std::string_view client, std::string_view model);

// The catalog entry the client is verified with: the requested model (trimmed)
// when it suits the client and is listed, else the preferred or greatest
// suitable one.
Result<std::string> check_client_model_compatibility(const std::vector<std::string>& catalog,
                                                     const std::optional<std::string>& requested,
                                                     std::string_view client);

// The text-model rule of platform-key providers for their default model.
bool provider_model_allowed(std::string_view client, std::string_view model);

}  // namespace kavex::agents
