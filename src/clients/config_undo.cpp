#include "clients/config_undo.hpp"

namespace kavex::clients {

json::Expected<ConfigUndo> parse_config_undo(std::string_view text) { return json::parse_text<ConfigUndo>(text); }

json::Expected<ConfigUndo> config_undo_from_value(const json::Value& value) {
    return json::from_value<ConfigUndo>(value);
}

json::Expected<std::string> config_undo_text(const ConfigUndo& undo) { return json::to_compact(undo); }

std::vector<std::uint8_t> undo_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string undo_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::optional<std::string> undo_text(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return std::nullopt;
    return undo_text(*bytes);
}

Status announce_write(const BeforeWrite& hook, const ConfigUndo& planned) {
    if (!hook) return {};
    return hook(planned);
}

FileUndo file_undo(const std::string& path, const std::optional<std::string>& before, std::string_view written) {
    std::optional<std::vector<std::uint8_t>> prior;
    if (before) prior = undo_bytes(*before);
    return {path, std::move(prior), undo_bytes(written)};
}

}  // namespace kavex::clients
