#include "resources/mcp_rules.hpp"

#include <algorithm>
#include <set>

#include "binding/client_config_files.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "resources/mcp_formats.hpp"

namespace kavex::resources {

namespace {

const std::string kMarker(kHiddenMarker);

bool absent_or_blank(const std::optional<std::string>& text) { return !text || trim_unicode_space(*text).empty(); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool key_char(char c) { return ascii_alnum(c) || c == '-' || c == '_'; }

// A bare API key as the usual providers issue them ("sk-", "sk-ant-", "sk_live_"...).
bool looks_like_key(std::string_view s) {
    if (!(s.starts_with("sk-") || s.starts_with("sk_"))) return false;
    std::string_view rest = s.substr(3);
    return rest.size() >= 16 && std::all_of(rest.begin(), rest.end(), key_char);
}

// A path segment that carries a credential: a key, or a long random-looking
// token of letters and digits (hosted MCP servers often put their key there).
bool secret_segment(std::string_view segment) {
    if (looks_like_key(segment)) return true;
    if (segment.size() < 32 || !std::all_of(segment.begin(), segment.end(), key_char)) return false;
    bool letter = false, digit = false;
    for (char c : segment) {
        if (c >= '0' && c <= '9') digit = true;
        else if (ascii_alnum(c)) letter = true;
    }
    return letter && digit;
}

bool url_path_holds_key(std::string_view text) {
    auto url = url::parse(text);
    if (!url || url->has_opaque_path()) return false;
    std::string_view path = url->path();
    while (!path.empty()) {
        path.remove_prefix(path.front() == '/' ? 1 : 0);
        std::string_view segment = path.substr(0, path.find('/'));
        if (secret_segment(segment) || secret_segment(url::percent_decode(segment))) return true;
        path.remove_prefix(segment.size());
    }
    return false;
}

bool holds_marker(const json::Value& v) {
    if (const json::String* s = v.if_string()) return s->find(kHiddenMarker) != std::string_view::npos;
    if (const json::Array* a = v.if_array())
        return std::any_of(a->begin(), a->end(), [](const json::Value& e) {
            return e.is_string() && e.as_str().find(kHiddenMarker) != std::string_view::npos;
        });
    return false;
}

std::vector<std::string> object_keys(const json::Value& v) {
    std::vector<std::string> keys;
    if (const json::Object* o = v.if_object())
        for (const auto& [k, _] : *o) keys.push_back(k.str());
    std::sort(keys.begin(), keys.end());
    return keys;
}

json::Value text_list(const std::vector<std::string>& items) {
    json::Array out;
    for (const auto& s : items) out.emplace_back(s);
    return json::Value(std::move(out));
}

bool header_name_char(char c) {
    return ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool env_name(std::string_view n) {
    if (n.empty()) return false;
    if (!(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return ascii_alnum(c) || c == '_'; });
}

}  // namespace

std::optional<std::string> mask_mcp_value(const std::optional<std::string>& value) {
    auto shown = binding::redact_sensitive_value(value);
    if (!shown || *shown == kMarker) return shown;
    if (looks_like_key(*value) || url_path_holds_key(*value)) return kMarker;
    return shown;
}

bool is_secret_arg_name(std::string_view name) {
    std::string folded;
    for (char c : name)
        if (c != '-' && c != '_') folded += c;
    folded = ascii_lower(folded);
    for (std::string_view word : {"token", "secret", "password", "apikey", "authorization"})
        if (folded.find(word) != std::string::npos) return true;
    for (std::string_view whole : {"env", "key", "header", "headers", "accesskey", "credential", "credentials"})
        if (folded == whole) return true;
    return false;
}

std::vector<std::string> redact_mcp_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    bool hide_next = false;
    for (const auto& arg : args) {
        if (hide_next) {
            hide_next = false;
            out.push_back(kMarker);
            continue;
        }
        if (auto eq = arg.find('='); eq != std::string::npos) {
            std::string_view name = std::string_view(arg).substr(0, eq);
            std::string value = arg.substr(eq + 1);
            const bool url_secret = value.find("://") != std::string::npos && mask_mcp_value(value) == kMarker;
            if (url_secret || is_secret_arg_name(name) || looks_like_key(value)) {
                out.push_back(std::string(name) + "=" + kMarker);
                continue;
            }
        }
        const std::string lower = ascii_lower(arg);
        if (lower.starts_with("authorization:") || lower.starts_with("x-api-key:") || lower.starts_with("bearer ") ||
            looks_like_key(arg)) {
            out.push_back(kMarker);
            continue;
        }
        if (arg.starts_with("-") && is_secret_arg_name(arg)) hide_next = true;
        out.push_back(arg.find("://") != std::string::npos ? *mask_mcp_value(arg) : arg);
    }
    return out;
}

std::string_view mcp_header_member(std::string_view client) { return client == "codex" ? "http_headers" : "headers"; }

Result<McpServerView> build_mcp_server_view(std::string_view id, std::string_view client, const json::Value& spec,
                                            bool managed, std::string revision) {
    if (!spec.is_object()) return refuse("MCP 服务器 " + std::string(id) + " 不是对象。");
    McpServerView view;
    view.id = std::string(id);
    view.source = std::string(client);
    view.transport = spec["type"].is_string() ? std::string(spec["type"].as_str()) : spec.get("url") ? "http" : "stdio";
    if (spec["command"].is_string()) view.command = mask_mcp_value(std::string(spec["command"].as_str()));
    if (spec["url"].is_string()) view.url = mask_mcp_value(std::string(spec["url"].as_str()));
    if (const json::Value* args = spec.get("args")) {
        const json::Array* list = args->if_array();
        if (!list || !std::all_of(list->begin(), list->end(), [](const json::Value& a) { return a.is_string(); }))
            return refuse("MCP 服务器 " + std::string(id) + " 的 args 必须是字符串数组。");
        std::vector<std::string> texts;
        for (const auto& a : *list) texts.emplace_back(a.as_str());
        view.args = redact_mcp_args(texts);
    }
    view.env_keys = object_keys(spec["env"]);
    view.header_keys = object_keys(spec[mcp_header_member(client)]);
    const json::Value& enabled = spec["enabled"];
    const json::Value& disabled = spec["disabled"];
    view.configured = !(enabled.is_bool() && !enabled.as_bool()) && !(disabled.is_bool() && disabled.as_bool());
    view.managed = managed;
    view.revision = std::move(revision);
    return view;
}

Status check_mcp_save_input(const SaveServer& input) {
    if (!input.id) return refuse("MCP 服务器名称不能为空。", RefusalReason::input_invalid);
    const std::string& id = *input.id;
    if (id.empty() || id.size() > 80 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }))
        return refuse("MCP 服务器名称只能包含字母、数字、连字符、下划线和点。", RefusalReason::input_invalid);
    if (!is_client_key(input.source)) return refuse("不支持的 MCP 客户端。", RefusalReason::unsupported);
    const std::string& t = input.transport;
    if ((t != "stdio" && t != "http" && t != "sse") || (t == "sse" && input.source == "codex"))
        return refuse("该客户端不支持所选的 MCP 传输方式；Codex 不支持 SSE。", RefusalReason::input_invalid);
    if ((t != "stdio" && !input.env_changes.empty()) || (t == "stdio" && !input.header_changes.empty()))
        return refuse("环境变量仅用于本地进程，请求头仅用于 HTTP 或 SSE 服务器。", RefusalReason::input_invalid);
    if (input.args.size() > 100 || std::any_of(input.args.begin(), input.args.end(), binding::is_control_or_overlong))
        return refuse("MCP 启动参数数量或长度超出限制。", RefusalReason::input_invalid);
    return {};
}

Result<json::Value> restore_masked_mcp_value(const json::Value* stored, std::string_view member,
                                             const json::Value& submitted) {
    if (!holds_marker(submitted)) return submitted;
    const json::Value* kept = stored && stored->is_object() ? stored->get(member) : nullptr;
    if (!kept) return refuse("不能把脱敏占位符保存为 MCP 配置，请填写完整的新值。", RefusalReason::input_invalid);
    json::Value shown;
    if (member == "args") {
        const json::Array* list = kept->if_array();
        if (!list || !std::all_of(list->begin(), list->end(), [](const json::Value& a) { return a.is_string(); }))
            return refuse("原 MCP 参数格式无效。");
        std::vector<std::string> texts;
        for (const auto& a : *list) texts.emplace_back(a.as_str());
        shown = text_list(redact_mcp_args(texts));
    } else if (kept->is_string()) {
        shown = json::Value(*mask_mcp_value(std::string(kept->as_str())));
    }
    if (!(shown == submitted))
        return refuse("含隐藏值的字段已改变。请保持原字段不变，或填写不含脱敏占位符的完整新值。",
                      RefusalReason::input_invalid);
    return *kept;
}

json::Value merge_mcp_spec(const json::Value* stored, const json::Object& fields, std::string_view transport) {
    json::Value spec = stored && stored->is_object() ? *stored : json::Value::object();
    json::Object& o = spec.as_object_mut();
    for (const auto& [key, value] : fields) o.insert_or_assign(key.view(), value);
    if (transport != "stdio") {
        o.swap_remove("command");
        o.swap_remove("args");
    } else {
        o.swap_remove("type");
        o.swap_remove("url");
    }
    return spec;
}

Status apply_mcp_field_changes(json::Value& spec, std::string_view member,
                               const std::map<std::string, std::optional<std::string>>& changes, bool headers) {
    if (changes.empty()) return {};
    if (changes.size() > 128) return refuse("MCP 高级字段一次最多修改 128 项。", RefusalReason::input_invalid);
    const json::Value* current = spec.get(member);
    if (current && !current->is_object()) return refuse("原 MCP 高级字段不是对象，请先检查客户端配置。");
    json::Value fields = current ? *current : json::Value::object();
    json::Object& o = fields.as_object_mut();
    std::set<std::string> used;
    for (const auto& [raw_name, value] : changes) {
        const bool name_ok = !raw_name.empty() && raw_name.size() <= 128 &&
                             (headers ? std::all_of(raw_name.begin(), raw_name.end(), header_name_char)
                                      : env_name(raw_name));
        if (!name_ok) return refuse("MCP 环境变量名或请求头名称无效。", RefusalReason::input_invalid);
        const std::string name = headers ? ascii_lower(raw_name) : raw_name;
        if (!used.insert(name).second) return refuse("MCP 请求头存在大小写重复的名称。", RefusalReason::input_invalid);
        if (value && (value->size() > 8192 || value->find('\0') != std::string::npos ||
                      (headers && binding::has_control_character(*value))))
            return refuse("MCP 高级字段值过长或包含不允许的控制字符。", RefusalReason::input_invalid);
        if (!headers) {
            if (value) o.insert_or_assign(name, json::Value(*value));
            else o.swap_remove(name);
            continue;
        }
        std::vector<std::string> same;
        for (const auto& [k, _] : o)
            if (ascii_iequals(k.view(), name)) same.push_back(k.str());
        for (const auto& k : same) o.shift_remove(k);
        if (value) o.insert_or_assign(name, json::Value(*value));
    }
    if (o.size() > 128) return refuse("MCP 环境变量或请求头最多保存 128 项。", RefusalReason::input_invalid);
    json::Object& target = spec.as_object_mut();
    if (o.empty()) target.swap_remove(member);
    else target.insert_or_assign(member, std::move(fields));
    return {};
}

Result<json::Value> build_saved_mcp_spec(const SaveServer& input, const json::Value* stored) {
    json::Object fields;
    if (input.transport == "stdio") {
        if (absent_or_blank(input.command))
            return refuse("本地进程 MCP 必须填写启动命令。", RefusalReason::input_invalid);
        if (input.url) return refuse("本地进程 MCP 不能同时填写地址。", RefusalReason::input_invalid);
        json::Value command = TRY(restore_masked_mcp_value(stored, "command", json::Value(*input.command)));
        if (!command.is_string() || binding::is_control_or_overlong(command.as_str()))
            return refuse("MCP 启动命令不能包含控制字符且不能超过 4096 个字符。", RefusalReason::input_invalid);
        json::Value args = TRY(restore_masked_mcp_value(stored, "args", text_list(input.args)));
        fields.insert_or_assign("command", std::move(command));
        fields.insert_or_assign("args", std::move(args));
    } else {
        if (input.command ||
            std::any_of(input.args.begin(), input.args.end(), [](const std::string& a) { return !a.empty(); }))
            return refuse("HTTP MCP 只能填写地址，不能填写启动命令或参数。", RefusalReason::input_invalid);
        if (absent_or_blank(input.url)) return refuse("HTTP MCP 必须填写地址。", RefusalReason::input_invalid);
        json::Value url = TRY(restore_masked_mcp_value(stored, "url", json::Value(*input.url)));
        if (!url.is_string()) return refuse("MCP 地址格式无效。", RefusalReason::input_invalid);
        const std::string_view text = url.as_str();
        if (text.size() > 2048 || binding::has_control_character(text))
            return refuse("MCP 地址不能包含控制字符且不能超过 2048 个字符。", RefusalReason::input_invalid);
        auto parsed = url::parse(text);
        if (!parsed) return refuse("MCP 地址格式无效。", RefusalReason::input_invalid);
        if ((parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->has_credentials())
            return refuse("MCP 地址必须是不包含账号密码的 HTTP 或 HTTPS 地址。", RefusalReason::input_invalid);
        fields.insert_or_assign("type", json::Value(input.transport));
        fields.insert_or_assign("url", std::move(url));
    }
    json::Value spec = merge_mcp_spec(stored, fields, input.transport);
    TRY(apply_mcp_field_changes(spec, "env", input.env_changes, false));
    TRY(apply_mcp_field_changes(spec, mcp_header_member(input.source), input.header_changes, true));
    if (input.source == "opencode") {
        spec.as_object_mut().insert_or_assign("type", json::Value(input.transport == "stdio" ? "stdio" : "http"));
        spec.as_object_mut().insert_or_assign("enabled", json::Value(true));
    }
    return spec;
}

bool backup_accepts_mcp_name(std::string_view name) noexcept {
    return !name.empty() && name.size() <= 80 && !binding::has_control_character(name);
}

}  // namespace kavex::resources
