#include "binding/journals.hpp"

namespace kavex::binding {

json::Expected<Marker> parse_restore_marker_json(std::string_view text) { return json::parse_text<Marker>(text); }

json::Expected<MultiJournal> parse_multi_journal_json(std::string_view text) {
    return json::parse_text<MultiJournal>(text);
}

json::Expected<ClientConfigJournal> parse_client_journal_json(std::string_view text) {
    return json::parse_text<ClientConfigJournal>(text);
}

json::Expected<OperationBackup> parse_operation_backup_json(std::string_view bytes) {
    return json::parse_text<OperationBackup>(bytes);
}

}  // namespace kavex::binding
