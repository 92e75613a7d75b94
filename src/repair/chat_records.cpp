/*
 * Converts chat scan records from JSON and derives identifiers from them by SHA-256. Findings are
 * collected through push_chat_issue, then chat_scan_token digests the finished report, so a later
 * scan that yields the same report yields the same token. The codecs read either straight from a
 * Reader or from an already parsed Value and expect the same shape both ways.
 */
#include "repair/chat_records.hpp"

#include "core/digest.hpp"
#include "core/text.hpp"

namespace kavex::repair {

json::Expected<std::string> ByteArrayCodec::read(json::Reader& r) {
    std::string out;
    TRY(json::read_array_with(r, wanted(), [&]() -> json::Expected<void> {
        // The cast to char keeps the byte: 255 becomes a negative char where char is signed, and
        // the writer's unsigned char gives 255 back.
        out.push_back(static_cast<char>(TRY(json::Codec<std::uint8_t>::read(r))));
        return {};
    }));
    return out;
}

json::Expected<std::string> ByteArrayCodec::from_value(const json::Value& v) {
    const auto* list = v.if_array();
    if (!list) return std::unexpected(json::value_invalid_type(v, wanted()));
    std::string out;
    out.reserve(list->size());
    for (const auto& e : *list) out.push_back(static_cast<char>(TRY(json::Codec<std::uint8_t>::from_value(e))));
    return out;
}

bool is_informational_code(std::string_view code) noexcept {
    return code.starts_with("IGNORED_") || code.starts_with("CURRENT_") || code == "COMPACTION_INTERRUPTED" ||
           code == "ARCHIVED_HISTORY_ERROR" || code == "HISTORICAL_ERROR_RECOVERED";
}

void push_chat_issue(ChatScanReport& report, const fs::path& about, std::uint64_t line, std::string_view code,
                     std::string_view message, bool repairable) {
    ChatRepairIssue issue;
    // The id depends on the path alone, so several findings about one file share it and
    // scan_chat_repair can count that file once.
    issue.file_id = sha256_hex(utf8_lossy(about.native())).substr(0, 16);
    issue.line = line;
    issue.code = std::string(code);
    issue.message = std::string(message);
    issue.repairable = repairable;
    issue.informational = is_informational_code(code);
    issue.subject = about;
    report.issues.push_back(std::move(issue));
}

Result<std::string> chat_scan_token(const ChatScanReport& report) {
    auto text = json::to_compact(report);
    if (!text) return fail(internal_error(text.error().display()));
    return sha256_hex(*text);
}

}  // namespace kavex::repair

namespace kavex::json {

Expected<repair::ScopeRow> Codec<repair::ScopeRow>::read(Reader& r) {
    repair::ScopeRow out;
    int n = 0;
    TRY(read_array_with(r, wanted(), [&]() -> Expected<void> {
        if (n == 0) out.row = TRY(Codec<std::int64_t>::read(r));
        else if (n == 1) out.value = TRY(Codec<std::optional<std::int64_t>>::read(r));
        else return std::unexpected(r.error("invalid length 3, expected a scope row of 2 elements"));
        ++n;
        return {};
    }));
    // The callback stops at a third element; this catches [] and [7], while [7,null] gives row 7
    // without a value.
    if (n != 2) return std::unexpected(r.error("invalid length, expected a scope row of 2 elements"));
    return out;
}

Expected<repair::ScopeRow> Codec<repair::ScopeRow>::from_value(const Value& v) {
    const auto* list = v.if_array();
    if (!list) return std::unexpected(value_invalid_type(v, wanted()));
    // The length has to be known before the two elements are indexed below.
    if (list->size() != 2) return std::unexpected(Error{"invalid length, expected a scope row of 2 elements"});
    repair::ScopeRow out;
    out.row = TRY(Codec<std::int64_t>::from_value((*list)[0]));
    out.value = TRY(Codec<std::optional<std::int64_t>>::from_value((*list)[1]));
    return out;
}

}  // namespace kavex::json
