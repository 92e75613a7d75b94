/*
 * Parses the binding records from JSON, and builds the vault entry names and unique ids under
 * which such records are kept.
 */
#include "binding/baselines.hpp"

#include <atomic>

#include "platform/file.hpp"

namespace kavex::binding {

// The parsers differ only in the type given to parse_text; the field list is that type's
// json_record().
json::Expected<ClientBaselineStore> parse_client_baseline_store_json(std::string_view text) {
    return json::parse_text<ClientBaselineStore>(text);
}

json::Expected<Baseline> parse_baseline_json(std::string_view text) { return json::parse_text<Baseline>(text); }

json::Expected<AppliedGenerationBinding> parse_applied_generation_binding_json(std::string_view text) {
    return json::parse_text<AppliedGenerationBinding>(text);
}

json::Expected<GenerationFilesBinding> parse_generation_files_binding_json(std::string_view text) {
    return json::parse_text<GenerationFilesBinding>(text);
}

// For "dsh" this yields the same text as kDshIndexEntry, so the two must change together.
std::string client_index_entry(std::string_view client_id) {
    return "community-provider-" + std::string(client_id) + "-index";
}

std::string client_journal_entry(std::string_view client_id) {
    return "community-provider-" + std::string(client_id) + "-journal";
}

// The counter is atomic, so two threads in the same microsecond still get different suffixes, such
// as "1700000000000000-4242-0" and "1700000000000000-4242-1".
std::string make_unique_suffix(const Clock& clock) {
    static std::atomic<std::uint64_t> counter{0};
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.now().time_since_epoch()).count();
    return std::to_string(micros) + "-" + std::to_string(platform::process_id()) + "-" +
           std::to_string(counter.fetch_add(1));
}

// Accepts what make_unique_suffix builds. With no "/" or "." allowed, an id used as a file name
// cannot lead out of its folder.
bool is_valid_baseline_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 100) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace kavex::binding
