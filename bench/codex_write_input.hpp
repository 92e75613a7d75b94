#pragma once
// The connection the Codex benchmarks write into config.toml: the relay's
// provider with a key, the model given, multi-agent on.
#include "binding/client_write_input.hpp"

namespace kavex::bench {

inline binding::ClientWriteInput codex_write_input(const char* model) {
    binding::ClientWriteInput in;
    in.provider_id = "kavex";
    in.provider_name = "Kavex";
    in.relay_base_url = "https://relay.example";
    in.api_key = "sk-bench-new-0123456789abcdef";
    in.model = model;
    in.codex_multi_agent = settings::CodexMultiAgent{true, 6};
    return in;
}

}  // namespace kavex::bench
