#include "codex/provider_settings.hpp"

#include "codex/connection_identity.hpp"

namespace kavex::codex {

async::Task<Result<std::string>> load_codex_provider_settings(app::App& app) {
    std::optional<settings::AgentState> codex;
    {
        auto g = co_await app.settings.read();
        if (auto it = g->agents.find("codex"); it != g->agents.end()) codex = it->second;
    }
    if (codex && codex->applied_binding && codex->applied_binding->codex_provider_id)
        co_return *codex->applied_binding->codex_provider_id;
    auto manifest = clients::load_manifest();
    if (!manifest) co_return std::unexpected(std::move(manifest).error());
    std::string site_record_id;
    if (!codex || !(codex->applied_binding || codex->connected)) {
        auto g = co_await app.site.read();
        site_record_id = g->codex_provider_id;
    }
    co_return resolve_codex_provider_id(codex, *manifest, site_config().codex_provider_id, site_record_id);
}

}  // namespace kavex::codex
