#include "agents/config_undo.hpp"

namespace kavex::agents {

json::Expected<ConfigUndo> parse_config_undo(std::string_view text) { return json::parse_text<ConfigUndo>(text); }

json::Expected<ConfigUndo> config_undo_from_value(const json::Value& value) {
    return json::from_value<ConfigUndo>(value);
}

}  // namespace kavex::agents
