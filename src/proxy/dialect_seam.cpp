#include "proxy/dialect_seam.hpp"

#include "dialect/dialect.hpp"

namespace kavex::proxy {

Result<json::Value> convert_request(std::string_view from, std::string_view to, const json::Value& body,
                                    std::string_view model) {
    return dialect::convert_request(from, to, body, model);
}

Result<json::Value> convert_response(std::string_view client, std::string_view provider, const json::Value& answer,
                                     std::string_view model, const std::optional<TokenUsage>& usage) {
    std::optional<dialect::AnswerUsage> counts;
    if (usage)
        counts = dialect::AnswerUsage{usage->input_tokens, usage->output_tokens, usage->cache_read_tokens,
                                      usage->cache_write_tokens};
    return dialect::convert_response(client, provider, answer, model, counts);
}

Result<std::string> synthesize_stream(std::string_view client, const json::Value& answer) {
    return dialect::synthesize_client_stream(client, answer);
}

}  // namespace kavex::proxy
