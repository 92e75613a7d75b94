#include "proxy/dialect_seam.hpp"

namespace kavex::proxy {

namespace {
KavexError not_available() {
    return KavexError(ErrorCode::CONFIG_AMBIGUOUS, "暂不支持跨协议转换，请为该客户端选择相同协议的服务商。");
}
}  // namespace

Result<json::Value> convert_request(std::string_view, std::string_view, const json::Value&, std::string_view) {
    return std::unexpected(not_available());
}
Result<json::Value> convert_response(std::string_view, std::string_view, const json::Value&, std::string_view,
                                     const std::optional<TokenUsage>&) {
    return std::unexpected(not_available());
}
Result<std::string> synthesize_stream(std::string_view, const json::Value&) { return std::unexpected(not_available()); }

}  // namespace kavex::proxy
