/*
 * Translates MCP servers between one neutral spec and the configuration text of each client, and
 * adds or removes a server in that text. format_of and section_of choose syntax and section by
 * client key. Reading collects the section into a map, from which client_entry_to_spec makes a
 * spec; writing goes back through spec_to_client_entry, except for Codex, whose spec goes straight
 * into a TOML table. The editing functions take the text as an optional, where none means there is
 * no file, and return the new text; storing it is left to the caller.
 */
#include "resources/mcp_formats.hpp"

#include <algorithm>
#include <limits>

#include "core/digest.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/jsonc/document.hpp"
#include "core/toml/document.hpp"

namespace kavex::resources {

namespace {

enum class Format { Toml, Json, Jsonc };

// An unknown client key is not refused here but treated as plain JSON with an mcpServers section;
// is_client_key is the check for that.
Format format_of(std::string_view client) {
    if (client == "codex") return Format::Toml;
    if (client == "opencode") return Format::Jsonc;
    return Format::Json;
}

std::string_view section_of(std::string_view client) { return client == "opencode" ? "mcp" : "mcpServers"; }

bool has(const json::Object& o, std::string_view key) { return o.find(key) != nullptr; }

// --- TOML ---------------------------------------------------------------------------

// A JSON value as TOML writes it: objects inline, lists as arrays. A null or an
// integer above the signed range has no TOML form.
std::optional<toml::Value> toml_value_of(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::Null: return std::nullopt;
        case json::Kind::Bool: return toml::Value::boolean(*v.if_bool());
        case json::Kind::U64:
            // The largest signed value, 9223372036854775807, still converts; 9223372036854775808
            // does not, as the cast would turn it negative.
            if (*v.if_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return toml::Value::integer(static_cast<std::int64_t>(*v.if_u64()));
        case json::Kind::I64: return toml::Value::integer(*v.if_i64());
        case json::Kind::F64: return toml::Value::floating(*v.if_f64());
        case json::Kind::String: return toml::Value::string(v.as_str());
        case json::Kind::Array: {
            toml::Value out = toml::Value::array();
            for (const auto& e : *v.if_array()) {
                auto item = toml_value_of(e);
                // One element without a TOML form fails the whole value, however deep it sits, so
                // a server is not written with parts left out.
                if (!item) return std::nullopt;
                out.push(std::move(*item));
            }
            return out;
        }
        case json::Kind::Object: {
            toml::Value out = toml::Value::inline_table();
            for (const auto& [key, member] : *v.if_object()) {
                auto item = toml_value_of(member);
                if (!item) return std::nullopt;
                out.as_inline_table()->insert(key.view(), toml::Item(std::move(*item)));
            }
            return out;
        }
    }
    return std::nullopt;
}

// A server's sub-table: its members in the order of the server's record, nested objects inline.
Result<toml::Table> toml_server_table(const json::Value& spec) {
    const json::Object* members = spec.if_object();
    if (!members) return refuse("MCP 规格序列化失败，请检查配置格式。");
    toml::Table table;
    for (const auto& [key, member] : *members) {
        auto value = toml_value_of(member);
        if (!value) return refuse("MCP 规格序列化失败，请检查配置格式。");
        table.insert(key.view(), toml::Item(std::move(*value)));
    }
    return table;
}

Result<toml::Document> parse_codex_for_edit(const std::optional<std::string>& text) {
    // Absent text is parsed as an empty document, so adding a server to a missing file needs no
    // case of its own.
    auto doc = toml::parse_document(text ? std::string_view(*text) : std::string_view());
    if (!doc) return refuse("Codex 配置解析失败，请检查配置格式。");
    return std::move(*doc);
}

Result<std::string> upsert_codex(const std::optional<std::string>& text, std::string_view name,
                                 const json::Value& spec) {
    toml::Document doc = TRY(parse_codex_for_edit(text));
    if (const toml::Item* present = doc.root().get("mcp_servers"); present && !present->is_table_like())
        return refuse("Codex mcp_servers 必须是表。");
    toml::Table table = TRY(toml_server_table(spec));
    // Implicit when new: a parent of server tables writes no bare header, so
    // taking the last server out again leaves nothing of it behind.
    toml::Table* servers = doc.root().get_or_insert_table_like("mcp_servers");
    // An entry that already reads as the same values leaves the text untouched, its layout and
    // comments included. Otherwise the whole sub-table is replaced, so a member the new spec lacks
    // goes with the old one.
    if (const toml::Item* old = servers->get(name); old && toml::to_json(*old) == spec && text) return *text;
    servers->insert(name, toml::Item(std::move(table)));
    return doc.render();
}

Result<std::optional<std::string>> remove_codex(const std::optional<std::string>& text, std::string_view name) {
    toml::Document doc = TRY(parse_codex_for_edit(text));
    toml::Table* servers = doc.root().get_table_like("mcp_servers");
    // With no such table or no server of that name, the caller gets its own text back unchanged,
    // without a trip through the renderer.
    if (!servers || !servers->remove(name)) return text;
    // An empty parent goes only when it was implicit; a bare [mcp_servers] header written in the
    // file stays.
    if (servers->empty() && servers->is_implicit()) doc.root().remove("mcp_servers");
    return std::optional<std::string>(doc.render());
}

// --- JSON and JSONC -----------------------------------------------------------------

bool gap_is_blank(std::string_view gap) {
    return std::all_of(gap.begin(), gap.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Takes the member out so that it undoes the editor's append exactly: the gap
// before it goes with it when it holds only white space (the next member, if
// any, keeps the gap that stood before its own line; a last member hands
// back what the append moved into it). False when that gap holds a comment:
// the editor's own removal then keeps it.
Result<bool> remove_member_tidily(jsonc::JsoncNode& object, std::string_view name) {
    auto& members = object.members;
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Names are compared decoded, so a key that spells a letter as an escape still matches. A
        // name that cannot be decoded ends the removal with its error.
        if (TRY(jsonc::decode_jsonc_key(members[i].name)) != name) continue;
        if (at) return false;  // given twice: left to the editor
        at = i;
    }
    if (!at) return false;
    const std::size_t i = *at;
    jsonc::JsoncMember& m = members[i];
    if (i + 1 < members.size()) {
        // A member with another after it is followed by a comma, so the predecessor's after_comma
        // can be dereferenced. In { "a": 1, "b": 2 } removing a puts the gap before b in place of
        // the one after the brace, giving { "b": 2 }.
        std::string& before = i > 0 ? *members[i - 1].after_comma : object.after_open;
        if (!gap_is_blank(before)) return false;
        before = m.after_comma.value_or("");
    } else if (i > 0) {
        // The last member: in { "a": 1, "b": 2 } removing b gives a the space before the closing
        // brace and b's lack of a comma, so { "a": 1 } remains. Where b had a trailing comma, a
        // keeps one.
        jsonc::JsoncMember& prev = members[i - 1];
        if (!gap_is_blank(prev.after_comma.value_or(""))) return false;
        prev.after_value += m.after_value;
        prev.after_comma = m.after_comma;
    } else {
        // The only member: what stood after it becomes the content of the empty braces, so { "a":
        // 1 } turns into { }.
        if (!gap_is_blank(object.after_open)) return false;
        object.after_open = m.after_value + m.after_comma.value_or("");
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
}

// A name given twice yields null, as it does not single out one member; remove_json then falls
// back to the editor. Names that do not decode are passed over here, unlike in
// remove_member_tidily.
jsonc::JsoncNode* tree_member(jsonc::JsoncNode& object, std::string_view name) {
    jsonc::JsoncNode* found = nullptr;
    for (auto& m : object.members) {
        auto key = jsonc::decode_jsonc_key(m.name);
        if (!key || *key != name) continue;
        if (found) return nullptr;
        found = &m.value;
    }
    return found;
}

// The document a JSON or JSONC writer edits. A JSON file must read as strict
// JSON first (`parse_failure` otherwise); the edit then starts from the
// editor's own reading, so that only the members changed differ from it.
Result<jsonc::JsoncDocument> parse_for_write(std::string_view text, Format format, std::string_view parse_failure,
                                             std::string_view not_object) {
    if (format == Format::Jsonc) {
        json::Value root = TRY(jsonc::parse_json5_value(text));
        if (!root.is_object()) return refuse(not_object);
    } else {
        // The value parsed here serves only as a check. A comment in a plain JSON file gives
        // parse_failure, although the JSONC reading below accepts comments.
        auto root = json::parse_json_value(text);
        if (!root) return refuse(parse_failure);
        if (!root->is_object()) return refuse(not_object);
    }
    return jsonc::parse_jsonc(text);
}

Result<std::string> upsert_json(const std::optional<std::string>& text, std::string_view client, std::string_view name,
                                const json::Value& spec) {
    const Format format = format_of(client);
    const std::string_view section = section_of(client);
    json::Value entry = TRY(spec_to_client_entry(client, spec));
    // A missing JSON file is written fresh; a missing JSONC file starts from {} and takes the same
    // path through the editor as an existing one.
    if (!text && format == Format::Json) {
        json::Value root = json::Value::object();
        root.as_object_mut()[section].as_object_mut().insert_or_assign(json::String(name), std::move(entry));
        return json::pretty_text(root);
    }
    const std::string source = text ? *text : std::string("{}");
    auto doc = TRY(parse_for_write(source, format, "Claude 配置解析失败，请检查配置格式。", "Claude 配置根节点不是对象。"));
    json::Value root = doc.current;
    json::Object& members = root.as_object_mut();
    if (const json::Value* present = members.find(section)) {
        if (!present->is_object()) return refuse("Claude mcpServers 不是对象。");
        if (const json::Value* old = present->get(name); old && *old == entry && text) return *text;
    }
    members[section].as_object_mut().insert_or_assign(json::String(name), std::move(entry));
    TRY(jsonc::edit_jsonc_in_place(doc, root));
    return jsonc::render_jsonc_checked(doc);
}

Result<std::optional<std::string>> remove_json(const std::optional<std::string>& text, std::string_view client,
                                               std::string_view name) {
    if (!text) return std::optional<std::string>();
    const Format format = format_of(client);
    const std::string_view section = section_of(client);
    constexpr std::string_view kNotObjects = "Claude MCP 配置及 mcpServers 必须是对象。";
    auto doc = TRY(parse_for_write(*text, format, "客户端 JSON 配置解析失败。", kNotObjects));
    json::Value root = doc.current;
    const json::Value* servers = root.get(section);
    if (servers && !servers->is_object()) return refuse(kNotObjects);
    if (!servers || !servers->get(name)) return text;
    // Taken before the removal, since servers points into root, which the next statements change.
    // When the last server goes, the section goes with it instead of staying behind empty.
    const bool last = servers->if_object()->size() == 1;
    // The file's own order stays: members go where they stand.
    if (last) root.as_object_mut().shift_remove(section);
    else root.as_object_mut()[section].as_object_mut().shift_remove(name);

    // The tree is first edited directly, to leave no stray white space. A section that tree_member
    // does not single out, or a gap holding a comment, leaves tidy false, and the editor does the
    // removal.
    bool tidy = false;
    if (jsonc::JsoncNode* node = tree_member(doc.tree.top, section); node && node->is_object())
        tidy = last ? TRY(remove_member_tidily(doc.tree.top, section)) : TRY(remove_member_tidily(*node, name));
    // remove_member_tidily changed only the tree, so the document's value is brought in line with
    // it before rendering.
    if (tidy) doc.current = root;
    else TRY(jsonc::edit_jsonc_in_place(doc, root));
    return std::optional<std::string>(TRY(jsonc::render_jsonc_checked(doc)));
}

// --- entries and specs --------------------------------------------------------------

Result<json::Value> gemini_entry_to_spec(const json::Value& entry) {
    if (!entry.is_object()) return refuse("Gemini MCP 服务器不是对象。");
    json::Value copy = entry;
    json::Object& o = copy.as_object_mut();
    // The member's name tells the transport: httpUrl becomes url with type http, a plain url gets
    // type sse, and an entry with neither, such as one with a command, is passed on unchanged.
    if (const json::Value* http_url = o.find("httpUrl")) {
        // Copied out first, because http_url points into the object that swap_remove is about to
        // change.
        json::Value url = *http_url;
        o.swap_remove("httpUrl");
        if (has(o, "url")) return refuse("Gemini MCP 同时包含 url/httpUrl，请先确认传输方式。");
        o.insert_or_assign("url", std::move(url));
        o.insert_or_assign("type", "http");
    } else if (has(o, "url")) {
        o.insert_or_assign("type", "sse");
    }
    return copy;
}

Result<json::Value> opencode_entry_to_spec(const json::Value& entry) {
    const json::Object* in = entry.if_object();
    if (!in) return refuse("OpenCode MCP 服务器不是对象。");
    const std::string kind(entry["type"].is_string() ? entry["type"].as_str() : "local");
    const json::Array* command = entry["command"].if_array();
    if (kind == "local" && (!command || command->empty() ||
                            !std::all_of(command->begin(), command->end(), [](const json::Value& e) { return e.is_string(); })))
        return refuse("OpenCode 本地 MCP 需要非空字符串命令数组。");
    json::Value copy = entry;
    json::Object& o = copy.as_object_mut();
    // The copy is rewritten while the values are read from entry, so environment can be removed
    // here and still be found below to become env.
    o.swap_remove("environment");
    o.insert_or_assign("enabled", in->find("enabled") ? *in->find("enabled") : json::Value(true));
    if (kind == "remote") {
        // opencode_spec_to_entry writes both sse and http as remote, so a spec of type sse is read
        // back as http.
        o.insert_or_assign("type", "http");
        if (const json::Value* url = in->find("url")) o.insert_or_assign("url", *url);
        if (const json::Object* headers = entry["headers"].if_object(); headers && !headers->empty())
            o.insert_or_assign("headers", entry["headers"]);
        return copy;
    }
    if (kind == "local") {
        // The array ["npx", "-y", "x"] becomes command npx with args ["-y", "x"]; a command of one
        // element leaves args as the empty array set here.
        o.insert_or_assign("args", json::Value::array());
        o.insert_or_assign("type", "stdio");
        if (command && !command->empty() && command->front().is_string()) {
            o.insert_or_assign("command", command->front());
            if (command->size() > 1) o.insert_or_assign("args", json::Value(json::Array(command->begin() + 1, command->end())));
        }
        if (const json::Object* env = entry["environment"].if_object(); env && !env->empty())
            o.insert_or_assign("env", entry["environment"]);
        return copy;
    }
    return refuse("Unknown OpenCode MCP type: " + kind);
}

Result<json::Value> gemini_spec_to_entry(const json::Value& spec) {
    if (!spec.is_object()) return refuse("Gemini MCP 服务器不是对象。");
    json::Value copy = spec;
    json::Object& o = copy.as_object_mut();
    const bool http = spec["type"].is_string() && spec["type"].as_str() == "http";
    // The type is dropped because the member's name carries it: http moves url to httpUrl, sse
    // keeps url, and gemini_entry_to_spec restores both.
    o.swap_remove("type");
    if (http && has(o, "url")) {
        json::Value url = *o.find("url");
        o.swap_remove("url");
        o.insert_or_assign("httpUrl", std::move(url));
    }
    return copy;
}

Result<json::Value> opencode_spec_to_entry(const json::Value& spec) {
    if (!spec.is_object()) return refuse("MCP spec must be a JSON object");
    // Without a string type, a url means http and its absence stdio.
    const std::string kind(spec["type"].is_string() ? spec["type"].as_str() : spec.get("url") ? "http" : "stdio");
    json::Value copy = spec;
    json::Object& o = copy.as_object_mut();
    // These go first, so that nothing in the neutral form stays beside the members set below; for
    // a remote server that also drops a command, args or env.
    for (std::string_view key : {"type", "command", "args", "env"}) o.swap_remove(key);
    const json::Value enabled = spec.get("enabled") ? spec["enabled"] : json::Value(true);
    if (kind == "sse" || kind == "http") {
        o.insert_or_assign("type", "remote");
        if (const json::Value* url = spec.get("url")) o.insert_or_assign("url", *url);
        if (const json::Object* headers = spec["headers"].if_object(); headers && !headers->empty())
            o.insert_or_assign("headers", spec["headers"]);
        o.insert_or_assign("enabled", enabled);
        return copy;
    }
    if (kind == "stdio") {
        o.insert_or_assign("type", "local");
        json::Array command;
        // Program and arguments share one array: command npx with args ["-y"] gives ["npx", "-y"].
        // A command that is not a string is held as an empty one, so that the first argument does
        // not move into its place.
        command.emplace_back(spec["command"].is_string() ? spec["command"] : json::Value(""));
        if (const json::Array* args = spec["args"].if_array())
            for (const auto& a : *args) command.push_back(a);
        o.insert_or_assign("command", json::Value(std::move(command)));
        if (const json::Object* env = spec["env"].if_object(); env && !env->empty()) o.insert_or_assign("environment", spec["env"]);
        o.insert_or_assign("enabled", enabled);
        return copy;
    }
    return refuse("Unknown MCP type: " + kind);
}

}  // namespace

bool is_client_key(std::string_view client) noexcept {
    return std::find(kClientKeys.begin(), kClientKeys.end(), client) != kClientKeys.end();
}

const TextRead& mcp_read_rules() {
    // The views point at string literals, so the one static copy can be handed out by reference
    // for good. The size text names 8 MiB and has to change together with kMcpFileCap.
    static const TextRead rules{kMcpFileCap, "MCP 配置为符号链接，请使用普通文件后再操作。", "MCP 配置不是普通文件。",
                                "MCP 配置超过 8 MiB 读取限制。", "MCP 配置必须是 UTF-8 文本。"};
    return rules;
}

Result<std::optional<std::string>> read_mcp_config_text(const std::filesystem::path& path) {
    return read_checked_text(path, mcp_read_rules());
}

// Entries come back in the client's own form, so one that cannot be translated does not keep the
// others from being listed. No section gives an empty map, while a section of another kind is
// refused.
Result<std::map<std::string, json::Value>> parse_client_mcp_servers(std::string_view text, std::string_view client) {
    std::map<std::string, json::Value> servers;
    if (format_of(client) == Format::Toml) {
        auto doc = toml::parse_document(text);
        if (!doc) return refuse("Codex 配置解析失败，请检查 TOML 格式。");
        const toml::Item* section = doc->root().get("mcp_servers");
        if (!section) return servers;
        const toml::Table* table = section->as_table_like();
        if (!table) return refuse("Codex mcp_servers 必须是表。");
        for (std::size_t i = 0; i < table->size(); ++i)
            servers.insert_or_assign(table->key_at(i), toml::to_json(table->item_at(i)));
        return servers;
    }
    json::Value root;
    if (format_of(client) == Format::Jsonc) {
        root = TRY(jsonc::parse_json5_value(text));
    } else {
        auto parsed = json::parse_json_value(text);
        if (!parsed) return refuse("MCP 配置解析失败，请检查 JSON 格式。");
        root = std::move(*parsed);
    }
    const json::Value* section = root.get(section_of(client));
    if (!root.is_object() || (section && !section->is_object()))
        return refuse("客户端 MCP 配置及服务器列表必须是对象。");
    if (!section) return servers;
    for (const auto& [name, entry] : *section->if_object()) servers.insert_or_assign(name.str(), entry);
    return servers;
}

Result<std::optional<json::Value>> find_client_mcp_server(std::string_view text, std::string_view client,
                                                          std::string_view name) {
    auto servers = TRY(parse_client_mcp_servers(text, client));
    auto it = servers.find(std::string(name));
    if (it == servers.end()) return std::optional<json::Value>();
    return std::optional<json::Value>(TRY(client_entry_to_spec(client, it->second)));
}

Result<std::optional<json::Value>> load_mcp_config_file(const std::filesystem::path& path, std::string_view client,
                                                        std::string_view name) {
    auto text = TRY(read_mcp_config_text(path));
    // A missing file and a file without the server give the same empty answer.
    if (!text) return std::optional<json::Value>();
    return find_client_mcp_server(*text, client, name);
}

// For the other clients the entry is itself the spec and is handed back as it is, whatever its
// kind.
Result<json::Value> client_entry_to_spec(std::string_view client, const json::Value& entry) {
    if (client == "gemini") return gemini_entry_to_spec(entry);
    if (client == "opencode") return opencode_entry_to_spec(entry);
    return entry;
}

Result<json::Value> spec_to_client_entry(std::string_view client, const json::Value& spec) {
    if (client == "gemini") return gemini_spec_to_entry(spec);
    if (client == "opencode") return opencode_spec_to_entry(spec);
    return spec;
}

Result<std::string> upsert_client_mcp_server(const std::optional<std::string>& text, std::string_view client,
                                             std::string_view name, const json::Value& spec) {
    if (format_of(client) == Format::Toml) return upsert_codex(text, name, spec);
    return upsert_json(text, client, name, spec);
}

Result<std::optional<std::string>> remove_client_mcp_server(const std::optional<std::string>& text,
                                                            std::string_view client, std::string_view name) {
    if (format_of(client) == Format::Toml) {
        if (!text) return std::optional<std::string>();
        return remove_codex(text, name);
    }
    return remove_json(text, client, name);
}

// Client codex and name files give codex:files, the form of key under which the store holds its
// servers.
std::string mcp_server_id(std::string_view client, std::string_view name) {
    std::string id(client);
    id += ':';
    id += name;
    return id;
}

// The digest covers the spec's canonical text, not the bytes of a client's file, so new spacing in
// that file does not change the revision.
std::string mcp_spec_revision(const json::Value& spec) { return sha256_hex(json::canonical_text(spec)); }

}  // namespace kavex::resources
