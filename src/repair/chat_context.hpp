#pragma once
// The effective context of every scanned conversation: what Codex would send
// to the model once compactions replaced what came before them and history
// bases pulled in a prefix of a parent rollout. The chat repair touches a
// tool record without call id only when it lies in such a context and no
// call could still claim it; this also explains, as findings, why other
// records were left alone and whether a conversation's last failure is
// still current. Nothing here reads files or fails: problems become findings.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace kavex::repair {

// The call facts of one tool call or tool output item.
struct ToolItem {
    std::optional<std::string> call_id;  // present when a string that is not blank
    std::optional<std::string> name;     // reduced to the tool's own name
    bool is_call = false;
};

struct HistoryBase {
    std::string thread_id;
    std::uint64_t end_byte_offset = 0;
    std::optional<std::uint64_t> end_ordinal_exclusive;
    bool operator==(const HistoryBase&) const = default;
};

enum class ErrorClass : std::uint8_t { tls, request_format, compaction, other };

struct ChatRecordSummary {
    std::uint64_t line = 0;
    std::uint64_t end_offset = 0;  // just past the line, its ending included
    std::optional<std::uint64_t> ordinal;
    enum class Base : std::uint8_t { none, valid, malformed } base_state = Base::none;
    HistoryBase base;  // when valid
    // A thread id and an offset, also when the base is otherwise malformed.
    std::optional<HistoryBase> loose_base;
    bool subagent = false;
    std::optional<ToolItem> tool;
    std::optional<std::vector<ToolItem>> replacement;
    bool compaction_without_replacement = false;
    std::vector<ToolItem> guardian;
    bool history_lists_lack_call_id = false;
    bool completed = false;
    bool started = false;
    std::optional<ErrorClass> error_class;
};

// One scanned rollout as the classification sees it.
struct ChatFileContext {
    std::string identity;  // empty when the header has none
    std::vector<ChatRecordSummary> records;
    std::optional<std::string> name_id;
};

struct ContextFinding {
    std::string code;
    std::string message;
    std::uint64_t line = 0;
    bool operator==(const ContextFinding&) const = default;
};

struct ChatContextOutcome {
    std::vector<ContextFinding> findings;
    std::set<std::uint64_t> context_lines;     // call-id-less tool records in some effective context
    std::set<std::uint64_t> associated_lines;  // of those, the ones a call might still claim
    bool uncertain = false;
};

std::optional<ToolItem> read_tool_item(const json::Value& item);
ChatRecordSummary summarize_chat_record(const json::Value& record, std::uint64_t line, std::uint64_t end_offset);
// One outcome per context, in the same order.
std::vector<ChatContextOutcome> classify_chat_contexts(const std::vector<ChatFileContext>& contexts);

}  // namespace kavex::repair
