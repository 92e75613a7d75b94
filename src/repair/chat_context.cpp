#include "repair/chat_context.hpp"

#include <map>
#include <unordered_map>
#include <variant>

#include "core/text.hpp"

namespace kavex::repair {

namespace {

constexpr std::size_t kMaxChain = 64;
constexpr std::size_t kMaxEntries = 500000;

constexpr std::string_view kMissingBase = "当前有效上下文引用的历史文件缺失；未修改该聊天。";
constexpr std::string_view kAmbiguousBase = "历史引用对应多个文件，无法唯一确认来源；未修改该聊天。";
constexpr std::string_view kInvalidBoundary = "历史引用的未压缩字节位置与记录序号不一致；未修改该聊天。";
constexpr std::string_view kReferenceCycle = "历史引用存在循环或超出安全深度；未修改该聊天。";
constexpr std::string_view kUncertainLineage = "此压缩记录未提供可明确重建的 replacement_history；保留原记录，仅报告。";
constexpr std::string_view kUncertainRecord = "当前历史上下文无法完整确认，保留此记录并仅报告。";
constexpr std::string_view kSubagentDependency = "有效上下文引用已完成子代理的旧格式记录；默认保留子代理原文件，仅报告。";
constexpr std::string_view kIgnoredSubagent = "已完成子代理中的旧格式记录已保留，未作为当前聊天故障修复。";
constexpr std::string_view kIgnoredCompacted = "该旧格式记录已被压缩后的有效上下文替换，原历史保持不变。";
constexpr std::string_view kTlsError = "末次未恢复的失败涉及 TLS 证书；需单独检查当前服务商证书链。";
constexpr std::string_view kRequestFormatError = "末次未恢复的失败涉及工具记录格式；以当前有效上下文的结构检查为准。";
constexpr std::string_view kCompactionInterrupted = "检测到尚无后续成功记录的压缩中断；保留原聊天，需检查连接后重新加载。";
constexpr std::string_view kHistoryError = "末次失败尚无后续成功记录；没有足够证据自动改写该聊天。";
constexpr std::string_view kRecovered = "历史失败之后已存在成功完成或有效压缩记录；该错误不代表当前连接故障。";

enum class Lineage : std::uint8_t { missing_base, ambiguous_base, invalid_boundary, cycle, uncertain };

std::pair<std::string_view, std::string_view> lineage_finding(Lineage k) {
    switch (k) {
        case Lineage::missing_base: return {"MISSING_HISTORY_BASE", kMissingBase};
        case Lineage::ambiguous_base: return {"AMBIGUOUS_HISTORY_BASE", kAmbiguousBase};
        case Lineage::invalid_boundary: return {"INVALID_HISTORY_BOUNDARY", kInvalidBoundary};
        case Lineage::cycle: return {"HISTORY_REFERENCE_CYCLE", kReferenceCycle};
        case Lineage::uncertain: return {"HISTORY_CONTEXT_UNCERTAIN", kUncertainLineage};
    }
    return {"HISTORY_CONTEXT_UNCERTAIN", kUncertainLineage};
}

std::pair<std::string_view, std::string_view> error_finding(ErrorClass c) {
    switch (c) {
        case ErrorClass::tls: return {"CURRENT_TLS_ERROR", kTlsError};
        case ErrorClass::request_format: return {"CURRENT_REQUEST_FORMAT_ERROR", kRequestFormatError};
        case ErrorClass::compaction: return {"COMPACTION_INTERRUPTED", kCompactionInterrupted};
        case ErrorClass::other: return {"CURRENT_HISTORY_ERROR", kHistoryError};
    }
    return {"CURRENT_HISTORY_ERROR", kHistoryError};
}

const json::Value* member(const json::Value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? o->find(key) : nullptr;
}

std::optional<std::string_view> string_member(const json::Value& v, std::string_view key) {
    const auto* m = member(v, key);
    if (!m) return std::nullopt;
    if (const auto* s = m->if_string()) return s->view();
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(const json::Value& v, std::string_view key) {
    const auto* m = member(v, key);
    if (!m) return std::nullopt;
    if (const auto* u = m->if_u64()) return *u;
    return std::nullopt;
}

std::string reduce_tool_name(std::string_view name) {
    if (auto at = name.rfind("__"); at != std::string_view::npos) name = name.substr(at + 2);
    if (auto at = name.rfind('.'); at != std::string_view::npos) name = name.substr(at + 1);
    return std::string(name);
}

// The tool items of an array member, and whether one of them lacks its call id.
std::vector<ToolItem> tool_items_of(const json::Value* list, bool& lacks_call_id) {
    std::vector<ToolItem> out;
    const auto* array = list ? list->if_array() : nullptr;
    if (!array) return out;
    for (const auto& element : *array) {
        if (auto item = read_tool_item(element)) {
            if (!item->call_id) lacks_call_id = true;
            out.push_back(std::move(*item));
        }
    }
    return out;
}

ErrorClass classify_error(const json::Value& payload, std::string_view type) {
    std::string text;
    for (std::string_view key : {"message", "error", "details"}) {
        if (auto s = string_member(payload, key)) {
            if (!text.empty()) text += ' ';
            text += *s;
        }
    }
    text = ascii_lower(text);
    if (text.find("unknownissuer") != std::string::npos || text.find("certificate") != std::string::npos)
        return ErrorClass::tls;
    if (text.find("call_id") != std::string::npos || text.find("function_call_output") != std::string::npos)
        return ErrorClass::request_format;
    if (type == "compaction_failed" || text.find("compact") != std::string::npos) return ErrorClass::compaction;
    return ErrorClass::other;
}

struct EffectiveEntry {
    const ToolItem* item;
    std::size_t file;
    std::uint64_t line;
    bool from_history;
};

struct Problem {
    std::size_t file;
    Lineage kind;
};

using Built = std::variant<std::vector<EffectiveEntry>, Problem>;

class ContextBuilder {
public:
    explicit ContextBuilder(const std::vector<ChatFileContext>& contexts) : contexts_(contexts) {}

    Built build(std::size_t f, std::size_t prefix, std::vector<std::size_t>& stack) {
        if (stack.size() >= kMaxChain || std::find(stack.begin(), stack.end(), f) != stack.end())
            return Problem{f, Lineage::cycle};
        stack.push_back(f);
        Built out = build_pushed(f, prefix, stack);
        stack.pop_back();
        return out;
    }

private:
    Built build_pushed(std::size_t f, std::size_t prefix, std::vector<std::size_t>& stack) {
        const auto& records = contexts_[f].records;
        const std::size_t n = std::min(prefix, records.size());
        std::vector<EffectiveEntry> list;
        std::optional<std::size_t> compaction;
        for (std::size_t i = n; i-- > 0;)
            if (records[i].replacement) {
                compaction = i;
                break;
            }
        if (compaction) {
            std::optional<HistoryBase> u;
            for (std::size_t i = *compaction; i-- > 0;)
                if (records[i].loose_base) {
                    u = records[i].loose_base;
                    break;
                }
            for (std::size_t i = *compaction; i < n; ++i) {
                const auto& r = records[i];
                if (r.compaction_without_replacement) return Problem{f, Lineage::uncertain};
                if (r.base_state == ChatRecordSummary::Base::malformed) return Problem{f, Lineage::invalid_boundary};
                if (r.base_state == ChatRecordSummary::Base::valid) {
                    if (u && r.base == *u) continue;
                    return Problem{f, Lineage::ambiguous_base};
                }
                if (!add(list, f, r)) return Problem{f, Lineage::cycle};
            }
            return list;
        }
        std::optional<HistoryBase> remembered;
        for (std::size_t i = 0; i < n; ++i) {
            const auto& r = records[i];
            if (r.compaction_without_replacement) return Problem{f, Lineage::uncertain};
            if (r.base_state == ChatRecordSummary::Base::malformed) return Problem{f, Lineage::invalid_boundary};
            if (r.base_state == ChatRecordSummary::Base::valid) {
                if (!remembered) {
                    auto parent = resolve_parent(f, r.base);
                    if (auto* p = std::get_if<Problem>(&parent)) return *p;
                    const auto [g, j] = std::get<std::pair<std::size_t, std::size_t>>(parent);
                    Built inner = build(g, j, stack);
                    if (auto* p = std::get_if<Problem>(&inner)) return *p;
                    auto& entries = std::get<std::vector<EffectiveEntry>>(inner);
                    list.insert(list.end(), entries.begin(), entries.end());
                    if (list.size() > kMaxEntries) return Problem{f, Lineage::cycle};
                    remembered = r.base;
                } else if (!(r.base == *remembered)) {
                    return Problem{f, Lineage::ambiguous_base};
                }
            }
            if (!add(list, f, r)) return Problem{f, Lineage::cycle};
        }
        return list;
    }

    // False when the list grew past its bound.
    bool add(std::vector<EffectiveEntry>& list, std::size_t f, const ChatRecordSummary& r) {
        if (r.replacement) {
            list.clear();
            for (const auto& item : *r.replacement) list.push_back({&item, f, r.line, true});
        } else if (r.tool) {
            list.push_back({&*r.tool, f, r.line, false});
        }
        for (const auto& item : r.guardian) list.push_back({&item, f, r.line, true});
        return list.size() <= kMaxEntries;
    }

    std::variant<std::pair<std::size_t, std::size_t>, Problem> resolve_parent(std::size_t f, const HistoryBase& b) {
        std::vector<std::size_t> candidates;
        for (std::size_t g = 0; g < contexts_.size(); ++g)
            if (g != f && contexts_[g].name_id && ascii_iequals(*contexts_[g].name_id, b.thread_id))
                candidates.push_back(g);
        if (candidates.empty())
            for (std::size_t g = 0; g < contexts_.size(); ++g)
                if (g != f && ascii_iequals(contexts_[g].identity, b.thread_id)) candidates.push_back(g);
        if (candidates.empty()) return Problem{f, Lineage::missing_base};
        if (candidates.size() > 1) return Problem{f, Lineage::ambiguous_base};
        const std::size_t g = candidates.front();
        const auto& parent = contexts_[g].records;
        std::size_t j = 0;
        if (b.end_byte_offset != 0) {
            bool found = false;
            for (std::size_t i = 0; i < parent.size(); ++i)
                if (parent[i].end_offset == b.end_byte_offset) {
                    j = i + 1;
                    found = true;
                    break;
                }
            if (!found) return Problem{f, Lineage::invalid_boundary};
        }
        if (b.end_ordinal_exclusive) {
            const std::uint64_t o = *b.end_ordinal_exclusive;
            if (j < parent.size()) {
                if (parent[j].ordinal != o) return Problem{f, Lineage::invalid_boundary};
            } else if (!parent.empty() && j == parent.size()) {
                const auto& last = parent.back().ordinal;
                if (!last || *last == UINT64_MAX || *last + 1 != o) return Problem{f, Lineage::invalid_boundary};
            } else {
                return Problem{f, Lineage::invalid_boundary};
            }
            for (std::size_t i = 1; i < j; ++i) {
                const auto& prev = parent[i - 1].ordinal;
                const auto& next = parent[i].ordinal;
                if (prev) {
                    if (*prev == UINT64_MAX || next != *prev + 1) return Problem{f, Lineage::invalid_boundary};
                } else if (next) {
                    return Problem{f, Lineage::invalid_boundary};
                }
            }
        }
        return std::pair{g, j};
    }

    const std::vector<ChatFileContext>& contexts_;
};

bool completed_subagent(const ChatFileContext& c) {
    bool subagent = false;
    for (const auto& r : c.records) subagent = subagent || r.subagent;
    if (!subagent) return false;
    for (std::size_t i = c.records.size(); i-- > 0;) {
        const auto& r = c.records[i];
        if (r.completed || r.started || r.error_class) return r.completed;
    }
    return false;
}

std::uint64_t first_line(const ChatFileContext& c) { return c.records.empty() ? 1 : c.records.front().line; }

// Walks one effective context and marks the call-id-less items it holds.
void mark_context(const std::vector<EffectiveEntry>& entries, std::size_t f, const std::vector<bool>& completed,
                  const std::vector<ChatFileContext>& contexts, std::vector<ChatContextOutcome>& out) {
    // Later calls, by name, for the "a later call may claim it" test.
    std::unordered_map<std::string, std::size_t> last_named_call;
    std::optional<std::size_t> last_call;
    std::optional<std::size_t> last_nameless_call;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ToolItem& item = *entries[i].item;
        if (!item.is_call) continue;
        last_call = i;
        if (item.name) last_named_call[*item.name] = i;
        else last_nameless_call = i;
    }
    std::unordered_map<std::string, std::optional<std::string>> open;
    std::unordered_map<std::string, std::size_t> open_by_name;
    std::size_t open_nameless = 0;
    auto close = [&](const std::string& id) {
        auto it = open.find(id);
        if (it == open.end()) return;
        if (it->second) {
            if (--open_by_name[*it->second] == 0) open_by_name.erase(*it->second);
        } else {
            --open_nameless;
        }
        open.erase(it);
    };
    bool call_without_id = false;
    std::set<std::size_t> reported;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const EffectiveEntry& e = entries[i];
        const ToolItem& item = *e.item;
        if (item.call_id) {
            close(*item.call_id);
            if (item.is_call) {
                open.emplace(*item.call_id, item.name);
                if (item.name) ++open_by_name[*item.name];
                else ++open_nameless;
            }
            continue;
        }
        const std::size_t g = e.file;
        if (!completed[g]) {
            out[g].context_lines.insert(e.line);
        } else if (reported.insert(g).second) {
            out[f].findings.push_back({"COMPLETED_SUBAGENT_HISTORY_DEPENDENCY", std::string(kSubagentDependency),
                                       first_line(contexts[f])});
        }
        bool associated = call_without_id || (!item.name && !open.empty()) || open_nameless > 0 ||
                          (item.name && open_by_name.contains(*item.name));
        if (!associated) {
            if (item.name) {
                auto it = last_named_call.find(*item.name);
                associated = (it != last_named_call.end() && it->second > i) ||
                             (last_nameless_call && *last_nameless_call > i);
            } else {
                associated = last_call && *last_call > i;
            }
        }
        associated = associated || item.is_call || e.from_history;
        if (associated) out[g].associated_lines.insert(e.line);
        if (item.is_call) call_without_id = true;
    }
}

}  // namespace

std::optional<ToolItem> read_tool_item(const json::Value& item) {
    auto type = string_member(item, "type");
    if (!type) return std::nullopt;
    ToolItem out;
    if (*type == "function_call" || *type == "custom_tool_call") out.is_call = true;
    else if (*type != "function_call_output" && *type != "custom_tool_call_output") return std::nullopt;
    if (auto id = string_member(item, "call_id"); id && !trim_unicode_space(*id).empty()) out.call_id = std::string(*id);
    if (auto name = string_member(item, "name")) out.name = reduce_tool_name(*name);
    return out;
}

ChatRecordSummary summarize_chat_record(const json::Value& record, std::uint64_t line, std::uint64_t end_offset) {
    ChatRecordSummary s;
    s.line = line;
    s.end_offset = end_offset;
    s.ordinal = unsigned_member(record, "ordinal");
    static const json::Value kNull;
    const json::Value* found = member(record, "payload");
    const json::Value& payload = found ? *found : kNull;
    const std::string_view type = string_member(record, "type").value_or("");
    if (type == "session_meta") {
        const json::Value* base = member(payload, "history_base");
        if (base && !base->is_null()) {
            auto thread = string_member(*base, "thread_id");
            auto offset = unsigned_member(*base, "end_byte_offset");
            const json::Value* ordinal = member(*base, "end_ordinal_exclusive");
            const bool ordinal_ok = !ordinal || ordinal->if_u64();
            if (thread && offset) {
                s.loose_base = HistoryBase{std::string(*thread), *offset, std::nullopt};
                if (ordinal && ordinal->if_u64()) s.loose_base->end_ordinal_exclusive = *ordinal->if_u64();
            }
            if (thread && !thread->empty() && offset && ordinal_ok) {
                s.base_state = ChatRecordSummary::Base::valid;
                s.base = *s.loose_base;
            } else {
                s.base_state = ChatRecordSummary::Base::malformed;
            }
        }
        const json::Value* source = member(payload, "source");
        const json::Value* start = member(payload, "subagent_history_start_ordinal");
        s.subagent = (source && source->if_object() && source->if_object()->contains("subagent")) ||
                     (source && source->if_string() && *source->if_string() == "subagent") ||
                     (start && !start->is_null());
    } else if (type == "response_item") {
        s.tool = read_tool_item(payload);
    } else if (type == "compacted") {
        const json::Value* history = member(payload, "replacement_history");
        if (history && history->if_array()) {
            bool ignored = false;
            s.replacement = tool_items_of(history, ignored);
        } else {
            s.compaction_without_replacement = true;
        }
    }
    bool lacks = false;
    (void)tool_items_of(member(payload, "replacement_history"), lacks);
    s.guardian = tool_items_of(member(payload, "guardian_history"), lacks);
    s.history_lists_lack_call_id = lacks;
    if (type == "event_msg") {
        const std::string_view kind = string_member(payload, "type").value_or("");
        if (kind == "task_complete" || kind == "turn_complete" || kind == "turn_completed") s.completed = true;
        else if (kind == "task_started" || kind == "turn_started") s.started = true;
        else if (kind == "error" || kind == "turn_failed" || kind == "stream_error" || kind == "compaction_failed")
            s.error_class = classify_error(payload, kind);
    }
    return s;
}

std::vector<ChatContextOutcome> classify_chat_contexts(const std::vector<ChatFileContext>& contexts) {
    std::vector<ChatContextOutcome> out(contexts.size());
    std::vector<bool> completed(contexts.size());
    for (std::size_t f = 0; f < contexts.size(); ++f) completed[f] = completed_subagent(contexts[f]);
    ContextBuilder builder(contexts);
    for (std::size_t f = 0; f < contexts.size(); ++f) {
        if (completed[f]) continue;
        std::vector<std::size_t> stack;
        Built built = builder.build(f, contexts[f].records.size(), stack);
        if (auto* p = std::get_if<Problem>(&built)) {
            out[f].uncertain = true;
            out[p->file].uncertain = true;
            const auto [code, message] = lineage_finding(p->kind);
            out[f].findings.push_back({std::string(code), std::string(message), first_line(contexts[f])});
            continue;
        }
        mark_context(std::get<std::vector<EffectiveEntry>>(built), f, completed, contexts, out);
    }
    for (std::size_t f = 0; f < contexts.size(); ++f) {
        const auto& records = contexts[f].records;
        // Whether a later record ends a failure: a completion or a compaction with its history.
        std::vector<bool> recovered_after(records.size() + 1, false);
        for (std::size_t i = records.size(); i-- > 0;)
            recovered_after[i] = recovered_after[i + 1] || records[i].completed || records[i].replacement.has_value();
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& r = records[i];
            if (((r.tool && !r.tool->call_id) || r.history_lists_lack_call_id) && !out[f].context_lines.contains(r.line)) {
                if (completed[f])
                    out[f].findings.push_back({"IGNORED_COMPLETED_SUBAGENT", std::string(kIgnoredSubagent), r.line});
                else if (out[f].uncertain)
                    out[f].findings.push_back({"HISTORY_CONTEXT_UNCERTAIN", std::string(kUncertainRecord), r.line});
                else
                    out[f].findings.push_back({"IGNORED_COMPACTED", std::string(kIgnoredCompacted), r.line});
            }
            if (r.error_class) {
                if (recovered_after[i + 1] || completed[f]) {
                    out[f].findings.push_back({"HISTORICAL_ERROR_RECOVERED", std::string(kRecovered), r.line});
                } else {
                    const auto [code, message] = error_finding(*r.error_class);
                    out[f].findings.push_back({std::string(code), std::string(message), r.line});
                }
            }
        }
    }
    return out;
}

}  // namespace kavex::repair
