#include "diagnose/ca_recovery_journal.hpp"

namespace kavex::diagnose {

Result<std::string> serialize_ca_recovery_journal(const CaRecoveryJournal& journal) {
    auto text = json::to_pretty(journal);
    if (!text) return fail(internal_error(text.error().message));
    return std::move(*text);
}

}  // namespace kavex::diagnose
