#include "binding/model_choice.hpp"

#include "core/json/reader.hpp"
#include "core/text.hpp"

namespace kavex::binding {

namespace {

constexpr std::string_view kExcluded[] = {"image",  "audio",  "realtime", "embedding", "tts",
                                          "transcribe", "search", "video", "moderation"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

constexpr std::string_view kStreamBroken = "Claude Messages 未返回完整有效的流式文字回复，尚不能确认模型可用。";
constexpr std::string_view kReplyIncomplete = "Claude Messages 未返回完整有效的文字回复，尚不能确认模型可用。";

KavexError broken() { return KavexError(ErrorCode::API_ERROR, std::string(kStreamBroken)); }

bool is_null_or_absent(const json::Value* v) { return v == nullptr || v->is_null(); }

std::optional<std::uint64_t> block_index(const json::Value& v) {
    const json::Value* i = v.get("index");
    return i ? i->as_u64() : std::nullopt;
}

bool all_stopped(const ClaudeMessagesStreamState& s) {
    for (const auto& [i, b] : s.blocks)
        if (!b.stopped) return false;
    return true;
}

bool non_blank_string(const json::Value* v) {
    return v && v->is_string() && !trim_unicode_space(v->as_str()).empty();
}

}  // namespace

std::optional<int> auto_model_tier(std::string_view model_id, bool claude) {
    const std::string id = ascii_lower(model_id);
    for (auto word : kExcluded)
        if (contains(id, word)) return std::nullopt;
    const auto slash = id.rfind('/');
    const std::string_view seg = slash == std::string::npos ? std::string_view(id) : std::string_view(id).substr(slash + 1);
    if (claude) {
        if (seg.size() < 7 || !seg.starts_with("claude-")) return std::nullopt;
        if (contains(seg, "opus")) return 1;
        if (contains(seg, "sonnet")) return 2;
        if (contains(seg, "haiku")) return 3;
        return std::nullopt;
    }
    if (seg.size() > 4 && (seg.starts_with("gpt-5") || seg.starts_with("gpt-6"))) return contains(seg, "codex") ? 0 : 1;
    if (seg.size() <= 1) return std::nullopt;
    if (seg.starts_with("o3") || seg.starts_with("o4")) return 2;
    if (seg == "gpt-4o" || (seg.size() > 6 && (seg.starts_with("gpt-4.1") || seg.starts_with("gpt-4o")))) return 3;
    return std::nullopt;
}

Result<std::string> choose_model_for_key(const std::vector<std::string>& key_models,
                                         const std::optional<std::string>& requested,
                                         const std::vector<std::string>& preferred, ToolKind tool,
                                         const std::vector<std::string>& confirmed) {
    const bool claude = tool == ToolKind::ClaudeCode;
    if (requested) {
        const std::string_view want = trim_unicode_space(*requested);
        for (const auto& m : key_models)
            if (m == want) return m;
        return fail(ErrorCode::GROUP_OR_MODEL_UNAVAILABLE,
                    "指定模型不可用于所选密钥。请选择可用模型，或使用自动选择模型。");
    }
    for (const auto& p : preferred) {
        const std::string_view want = trim_unicode_space(p);
        for (const auto& m : key_models) {
            if (m != want) continue;
            const bool ok = auto_model_tier(m, claude) ||
                            std::find(confirmed.begin(), confirmed.end(), m) != confirmed.end();
            if (ok) return m;
        }
    }
    const std::string* best = nullptr;
    int best_rank = 0;
    for (const auto& m : key_models) {
        auto rank = auto_model_tier(m, claude);
        if (!rank) continue;
        if (!best || *rank < best_rank || (*rank == best_rank && m > *best)) {
            best = &m;
            best_rank = *rank;
        }
    }
    if (best) return *best;
    return fail(ErrorCode::GROUP_OR_MODEL_UNAVAILABLE,
                claude ? "所选密钥没有可自动接入 Claude Code 的 Claude 模型，请切换分组或手动选择已确认兼容的模型。"
                       : "所选密钥没有可接入 Codex App 的 Responses 模型，请检查 auto 分组权限或手动选择兼容模型。");
}

Status read_claude_messages_event(ClaudeMessagesStreamState& state, const SseEvent& event) {
    if (trim_unicode_space(event.data) == "[DONE]") return state.done ? Status{} : fail(broken());
    auto parsed = json::parse_json_value(event.data);
    if (!parsed || !parsed->is_object()) return fail(broken());
    const json::Value& v = *parsed;
    const json::Value* type_v = v.get("type");
    if (!type_v || !type_v->is_string()) return fail(broken());
    const std::string type(type_v->as_str());
    if ((event.event && *event.event != type) || type == "error" || !is_null_or_absent(v.get("error")))
        return fail(broken());
    if (type == "ping") return {};
    if (state.done) return fail(broken());

    if (type == "message_start") {
        const json::Value* m = v.get("message");
        if (state.message || !m || !m->is_object()) return fail(broken());
        const json::Value* content = m->get("content");
        const bool ok = (*m)["type"].as_str() == "message" && (*m)["role"].as_str() == "assistant" &&
                        non_blank_string(m->get("id")) && is_null_or_absent(m->get("error")) && content &&
                        content->if_array() && content->if_array()->empty() &&
                        is_null_or_absent(m->get("stop_reason"));
        if (!ok) return fail(broken());
        state.message = *m;
        return {};
    }
    if (type == "content_block_start") {
        auto index = block_index(v);
        const json::Value* block = v.get("content_block");
        if (!state.message || state.stop_reason || !index || !block || !block->is_object()) return fail(broken());
        const json::Value* bt = block->get("type");
        if (!bt || !bt->is_string()) return fail(broken());
        if (bt->as_str() == "text" && !(*block)["text"].is_string()) return fail(broken());
        if (state.blocks.contains(*index)) return fail(broken());
        ClaudeMessagesStreamState::Block entry{*block, {}, false};
        if (bt->as_str() == "text") entry.text = std::string((*block)["text"].as_str());
        state.blocks.emplace(*index, std::move(entry));
        return {};
    }
    if (type == "content_block_delta") {
        auto index = block_index(v);
        if (!state.message || state.stop_reason || !index) return fail(broken());
        auto it = state.blocks.find(*index);
        const json::Value* delta = v.get("delta");
        if (it == state.blocks.end() || it->second.stopped || !delta) return fail(broken());
        const json::Value* dt = delta->get("type");
        if (!dt || !dt->is_string()) return fail(broken());
        if (dt->as_str() != "text_delta") return {};
        const json::Value& block = it->second.value;
        const json::Value* text = delta->get("text");
        if (block["type"].as_str() != "text" || !text || !text->is_string()) return fail(broken());
        it->second.text += text->as_str();
        return {};
    }
    if (type == "content_block_stop") {
        auto index = block_index(v);
        if (!state.message || state.stop_reason || !index) return fail(broken());
        auto it = state.blocks.find(*index);
        if (it == state.blocks.end() || it->second.stopped) return fail(broken());
        it->second.stopped = true;
        return {};
    }
    if (type == "message_delta") {
        if (!state.message || state.stop_reason || !all_stopped(state)) return fail(broken());
        const json::Value* delta = v.get("delta");
        const json::Value* reason = delta ? delta->get("stop_reason") : nullptr;
        if (!reason || !reason->is_string() || (reason->as_str() != "end_turn" && reason->as_str() != "stop_sequence"))
            return fail(broken());
        state.stop_reason = std::string(reason->as_str());
        return {};
    }
    if (type == "message_stop") {
        if (!state.message || !all_stopped(state) || !state.stop_reason) return fail(broken());
        json::Value message = *state.message;
        json::Array content;
        for (auto& [i, b] : state.blocks) {
            if (b.value["type"].as_str() == "text")
                b.value.as_object_mut().insert_or_assign("text", json::Value(std::move(b.text)));
            content.push_back(std::move(b.value));
        }
        message.as_object_mut().insert_or_assign("stop_reason", json::Value(*state.stop_reason));
        message.as_object_mut().insert_or_assign("content", json::Value(std::move(content)));
        TRY(check_claude_message_reply(message));
        state.done = true;
        return {};
    }
    return {};
}

Status finish_claude_messages_stream(ClaudeMessagesStreamState& state) {
    const bool done = state.done;
    state = ClaudeMessagesStreamState{};
    return done ? Status{} : fail(broken());
}

Status check_claude_message_reply(const json::Value& m) {
    auto incomplete = [] { return fail(ErrorCode::API_ERROR, std::string(kReplyIncomplete)); };
    if (!m.is_object() || !is_null_or_absent(m.get("error"))) return incomplete();
    const std::string_view reason = m["stop_reason"].as_str();
    if (m["type"].as_str() != "message" || m["role"].as_str() != "assistant" || !non_blank_string(m.get("id")) ||
        (reason != "end_turn" && reason != "stop_sequence"))
        return incomplete();
    const json::Array* content = m["content"].if_array();
    if (!content) return incomplete();
    for (const auto& block : *content)
        if (block["type"].as_str() == "text" && non_blank_string(block.get("text"))) return {};
    return incomplete();
}

KavexError codex_verification_error(const CodexCheckFacts& facts) {
    ErrorCode code = ErrorCode::API_ERROR;
    if (!facts.installed) code = ErrorCode::CODEX_NOT_INSTALLED;
    else if (!facts.has_api_key && !facts.provider_has_bearer) code = ErrorCode::API_KEY_INVALID;
    else if (facts.current_base_url) {
        for (const auto& [url, category] : facts.lines) {
            if (url != *facts.current_base_url) continue;
            if (category == "API_KEY_INVALID") code = ErrorCode::API_KEY_INVALID;
            else if (category == "NETWORK_UNREACHABLE") code = ErrorCode::NETWORK_UNREACHABLE;
            else if (category == "API_UPSTREAM_SATURATED") code = ErrorCode::RATE_LIMITED;
            else if (category == "API_KEY_QUOTA_INSUFFICIENT") code = ErrorCode::QUOTA_INSUFFICIENT;
            else if (category == "API_KEY_GROUP_OR_MODEL_UNAVAILABLE") code = ErrorCode::GROUP_OR_MODEL_UNAVAILABLE;
            break;
        }
    }
    return std::move(KavexError(code, "Codex 配置后验证未通过").with_param_str("diagnostics_report", facts.report));
}

}  // namespace kavex::binding
