#include "clients/dsh_yaml.hpp"

#include <fmt/format.h>

#include <cmath>

#include "clients/client_files.hpp"
#include "clients/dsh_profiles.hpp"
#include "core/text.hpp"
#include "platform/text_units.hpp"

namespace kavex::clients {

namespace {

constexpr std::string_view kDshTooLarge = "DeepSeek Harness 配置过大。";
constexpr std::string_view kDshBadEncoding = "DeepSeek Harness 配置编码无效。";
constexpr std::string_view kDshUnparsable = "DeepSeek Harness 配置无法解析。";
constexpr std::string_view kDocEncoding = "DSH 配置编码无效。";
constexpr std::string_view kDocUnparsable = "DSH 配置无法解析。";
constexpr std::string_view kRenderedInvalid = "生成的 DSH 配置无效。";
constexpr std::string_view kRenderedMismatch = "DSH 配置校验不一致，未写入文件。";

// Tags looked through; a key that is not a string, or nesting past the cap, fails.
std::optional<json::Value> dsh_plain_json(const yaml::Value& value, int depth = 0) {
    using Kind = yaml::Value::Kind;
    if (depth > yaml::kMaxYamlDepth) return std::nullopt;
    const yaml::Value& v = value.untagged();
    switch (v.kind()) {
        case Kind::Null: return json::Value();
        case Kind::Bool: return json::Value(v.as_bool());
        case Kind::Int: return v.negative() ? json::Value::from_i64(v.as_i64()) : json::Value::from_u64(v.as_u64());
        case Kind::Float: return std::isfinite(v.as_double()) ? json::Value(v.as_double()) : json::Value();
        case Kind::String: return json::Value(v.text());
        case Kind::Sequence: {
            json::Array a;
            for (const auto& item : v.items()) {
                auto j = dsh_plain_json(item, depth + 1);
                if (!j) return std::nullopt;
                a.push_back(std::move(*j));
            }
            return json::Value(std::move(a));
        }
        case Kind::Mapping: {
            json::Object o;
            for (const auto& e : v.entries()) {
                const yaml::Value& k = e.key.untagged();
                if (!k.is_string()) return std::nullopt;
                auto j = dsh_plain_json(e.value, depth + 1);
                if (!j) return std::nullopt;
                o.insert_or_assign(k.text(), std::move(*j));
            }
            return json::Value(std::move(o));
        }
        default: return std::nullopt;
    }
}

std::optional<json::Value> dsh_read_json(std::string_view text) {
    auto v = yaml::read_value(text, yaml::ReadOptions{.expand_aliases = true});
    if (!v) return std::nullopt;
    return dsh_plain_json(*v);
}

constexpr std::string_view kCredentialsFormat = "DSH 凭据格式无效。";
constexpr std::string_view kCredentialRefsFormat = "DSH 凭据引用格式无效。";
constexpr std::string_view kCredentialsChanged = "DSH 凭据在应用后发生变化，已保留当前文件。";

const json::Value* credential_ref(const json::Value& credentials) {
    const json::Value* refs = credentials.get("refs");
    return refs && refs->is_object() ? refs->get(kDshCredentialRef) : nullptr;
}

KavexError credentials_layout_refusal(const KavexError& e, std::string_view sentence) {
    return dsh_layout_refusal(e, sentence, ".credentials.yaml");
}

// A root-patch item that replaces the provider plugin's settings or disables it.
bool offends(const yaml::Value& item) {
    const yaml::Value& patch = item.untagged();
    if (!patch.is_mapping()) return false;
    const yaml::Value* id = patch.find("id");
    if (!id || !id->untagged().is_string() || id->untagged().text() != kDshProviderPlugin) return false;
    const yaml::Value* config = patch.find("config");
    const yaml::Value* disabled = patch.find("disabled");
    return (config && !config->untagged().is_null()) ||
           (disabled && disabled->untagged().kind() == yaml::Value::Kind::Bool && disabled->untagged().as_bool());
}

}  // namespace

Result<json::Value> read_dsh_yaml_value(const std::optional<std::string>& content, const json::Value& fallback) {
    if (!content) return fallback;
    if (content->size() > kDshFileCap) return fail(refusal_error(kDshTooLarge, RefusalReason::too_large));
    if (!platform::is_valid_utf8(*content)) return fail(refusal(kDshBadEncoding));
    std::string_view rest = without_leading_boms(*content);
    if (trim_unicode_space(rest).empty()) return fallback;
    auto v = dsh_read_json(rest);
    if (!v) return fail(refusal(kDshUnparsable));
    return std::move(*v);
}

Result<yaml::Document> parse_dsh_yaml_document(const std::optional<std::string>& content, std::string_view fallback_text) {
    std::string_view text = content ? std::string_view(*content) : std::string_view();
    if (!platform::is_valid_utf8(text)) return fail(refusal(kDocEncoding));
    text = without_leading_boms(text);
    if (trim_unicode_space(text).empty()) text = fallback_text;
    auto doc = yaml::Document::parse(text);
    if (!doc) return fail(refusal(kDocUnparsable));
    return std::move(*doc);
}

bool yaml_node_has_unsafe_construct(const yaml::Node& node, bool allow_js_tag) {
    // "!!js" marks code another plugin's settings may hold; the editor never looks inside.
    return yaml::has_tag_or_alias(node, allow_js_tag ? "!!js" : "");
}

KavexError dsh_layout_refusal(const KavexError& e, std::string_view sentence, std::string_view file) {
    const json::Value* line = e.param("line");
    return refusal(fmt::format("{}（{} 第 {} 行无法安全修改）", sentence, file, line ? line->as_u64().value_or(0) : 0));
}

Result<std::string> verify_dsh_rendering(const yaml::Document& document, const json::Value& expected) {
    std::string text = document.render();
    auto back = dsh_read_json(text);
    if (!back) return fail(refusal(kRenderedInvalid));
    if (!json_equal(*back, expected)) return fail(refusal(kRenderedMismatch));
    return text;
}

Result<yaml::Document> parse_dsh_credentials_document(const std::optional<std::string>& content) {
    yaml::Document doc = TRY(parse_dsh_yaml_document(content, kDshDefaultCredentials));
    if (!doc.root() || !doc.root()->is_mapping()) return fail(refusal(kCredentialsFormat));
    if (yaml_node_has_unsafe_construct(*doc.root(), false)) return fail(refusal(kDshUnsafeConstruct));
    return doc;
}

Result<std::string> render_dsh_credentials(const std::optional<std::string>& content, const json::Value& expected,
                                           std::string_view key) {
    yaml::Document doc = TRY(parse_dsh_credentials_document(content));
    if (!doc.root()->value_of("refs"))
        if (auto s = doc.set({}, "refs", yaml::Value::mapping()); !s)
            return fail(credentials_layout_refusal(s.error(), kCredentialRefsFormat));
    const yaml::Node* refs = doc.root()->value_of("refs");
    if (!refs || !refs->is_mapping()) return fail(refusal(kCredentialRefsFormat));
    if (auto s = doc.set({"refs"}, kDshCredentialRef, yaml::Value::string(key)); !s)
        return fail(credentials_layout_refusal(s.error(), kCredentialRefsFormat));
    return verify_dsh_rendering(doc, expected);
}

Result<std::optional<std::string>> restore_dsh_credentials(const std::optional<std::string>& current,
                                                           const std::optional<std::string>& before,
                                                           std::string_view written) {
    if (!current) return fail(refusal_error(kCredentialsChanged, RefusalReason::changed_meanwhile));
    if (*current == written) return before;
    const json::Value empty = json::Value::object();
    json::Value now = TRY(read_dsh_yaml_value(current, empty));
    const json::Value earlier = TRY(read_dsh_yaml_value(before, empty));
    const json::Value applied = TRY(read_dsh_yaml_value(std::string(written), empty));
    if (!json_equal_opt(credential_ref(now), credential_ref(applied))) return fail(refusal_error(kCredentialsChanged, RefusalReason::changed_meanwhile));
    json::Value* refs = now.is_object() ? now.as_object_mut().find("refs") : nullptr;
    if (!refs || !refs->is_object()) return fail(refusal_error(kCredentialsChanged, RefusalReason::changed_meanwhile));
    const json::Value* was = credential_ref(earlier);
    if (was) refs->as_object_mut().insert_or_assign(std::string(kDshCredentialRef), *was);
    else refs->as_object_mut().shift_remove(kDshCredentialRef);

    yaml::Document doc = TRY(parse_dsh_credentials_document(current));
    const yaml::Node* node = doc.root()->value_of("refs");
    if (!node || !node->is_mapping()) return fail(refusal_error(kCredentialsChanged, RefusalReason::changed_meanwhile));
    if (!was) {
        if (auto r = doc.remove({"refs"}, kDshCredentialRef); !r)
            return fail(credentials_layout_refusal(r.error(), kCredentialsChanged));
    } else if (was->is_string()) {
        if (auto s = doc.set({"refs"}, kDshCredentialRef, yaml::Value::string(was->as_str())); !s)
            return fail(credentials_layout_refusal(s.error(), kCredentialsChanged));
    } else {
        return fail(refusal_error(kCredentialsChanged, RefusalReason::changed_meanwhile));
    }
    return std::optional<std::string>(TRY(verify_dsh_rendering(doc, now)));
}

Status check_dsh_root_patch(const std::optional<std::string>& content) {
    if (!content) return {};
    if (content->size() > kDshFileCap) return fail(refusal_error("DSH 根目录补丁过大。", RefusalReason::too_large));
    if (!platform::is_valid_utf8(*content)) return fail(refusal("DSH 根目录补丁编码无效。"));
    std::string_view rest = without_leading_boms(*content);
    if (trim_unicode_space(rest).empty()) return {};
    // Aliases expanded within the reader's budget, so that a patch hidden behind one still counts.
    auto value = yaml::read_value(rest, yaml::ReadOptions{.expand_aliases = true});
    if (!value) return fail(refusal("DSH 根目录补丁无法解析。"));
    const yaml::Value& root = value->untagged();
    if (root.is_null()) return {};
    if (!root.is_sequence()) return fail(refusal("DSH 根目录补丁必须是列表。"));
    for (const auto& item : root.items())
        if (offends(item))
            return fail(refusal("DSH 根目录补丁覆盖供应商配置或禁用了供应商插件，请先检查根目录 cordis.patch.yml。"));
    return {};
}

}  // namespace kavex::clients
