#include "binding/dsh_digest.hpp"

#include "core/digest.hpp"
#include "core/json/writer.hpp"
#include "platform/text_units.hpp"

namespace kavex::binding {

Result<std::string> digest_dsh_target(const std::filesystem::path& home, const DshTexts& texts) {
    const std::string path = home.string();
    if (!platform::is_valid_utf8(path)) return fail(ambiguous_error("DSH 配置路径无效。"));
    json::Object record;
    for (const auto& [target, text] : texts) record.insert_or_assign(target, text ? json::Value(*text) : json::Value());
    std::string preimage = "[";
    json::append_compact_text(preimage, json::Value(path));
    preimage += ",";
    json::append_compact_text(preimage, json::Value(std::move(record)));
    preimage += "]";
    return sha256_hex(preimage);
}

KavexError dsh_encoding_error() { return ambiguous_error("DSH 编码无效。"); }

}  // namespace kavex::binding
