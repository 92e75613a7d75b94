/*
 * Turns the repair's journal and plan into JSON text, reads a journal back, and sums a plan up as
 * the result a caller gets; it keeps no state and touches no file.
 */
#include "repair/legacy_records.hpp"

namespace kavex::repair {

std::ostream& operator<<(std::ostream& out, const LegacyRepairContext& context) {
    // The key's place is a fixed literal, so the output doesn't show even whether a key is set.
    return out << "{site_id: " << context.site_id << ", provider: " << context.provider
               << ", endpoint: " << context.endpoint << ", api_key: <redacted>}";
}

namespace legacy {

Result<std::string> plan_compact(const Plan& plan) {
    auto text = json::to_compact(plan);
    if (!text) return fail(internal_error(text.error().message));
    return std::move(*text);
}

Result<std::string> journal_text(const Journal& journal) {
    auto text = json::to_pretty(journal);
    if (!text) return fail(internal_error(text.error().message));
    return std::move(*text);
}

// The codec's error is passed on unwrapped, unlike in the two writers; read_legacy_backup replaces
// it with its own refusal.
json::Expected<Journal> read_journal(std::string_view text) { return json::parse_text<Journal>(text); }

}  // namespace legacy

LegacyRepairResult legacy_repair_outcome(const legacy::Plan& plan, std::string_view status,
                                         std::optional<std::string> backup_id) {
    LegacyRepairResult out;
    out.status = std::string(status);
    out.session_files = plan.files.size();
    out.catalog_rows = plan.rows.size();
    // Both texts are base64, compared without decoding.
    out.config_change = plan.config_before != plan.config_after;
    out.backup_id = std::move(backup_id);
    return out;
}

}  // namespace kavex::repair
