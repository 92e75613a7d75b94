#pragma once
// Antigravity: its gateway and default model in .gemini/config/config.json,
// the policy check that leaves a client alone whose gateway environment
// variables or administrator settings are in charge, and its detection.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clients/config_undo.hpp"
#include "clients/detection.hpp"
#include "core/error.hpp"

namespace kavex::clients {

std::filesystem::path antigravity_config_path();
// The gateway address: a plain https URL, serialised, without trailing "/"
// and without one final "/v1beta" or "/v1".
Result<std::string> normalize_antigravity_base_url(std::string_view base_url);
// Refuses when an AGY_LLM_GATEWAY_ variable is set in the process or the
// stored environments, or the administrator settings exist (ProgramData, here
// /etc when that variable is unset), or either cannot be checked.
Status check_antigravity_policy();
Result<std::string> build_antigravity_config(const std::optional<std::string>& current, std::string_view base_url,
                                             std::string_view key, std::string_view model);
Result<ConfigUndo> write_antigravity_config(const std::filesystem::path& path, std::string_view base_url,
                                            std::string_view key, std::string_view model, const ConfigUndo* previous,
                                            const BeforeWrite& before_write = {});
// The first element of a models list whose "modelId" equals the default id
// (an absent member and an absent default count as equal).
const json::Value* find_selected_model(const json::Array& models, const json::Value* default_model_id);
Detection detect_antigravity();

}  // namespace kavex::clients
