// Runs one step of a Codex connection's life the way the commands do (load
// the manifest, then write or take back) and kills itself with SIGKILL before
// the mutating file step given. Arguments: "apply" (first_input),
// "reapply" (other_input), "move" (config.toml off the site, written with
// its record as a conversation move writes it), "disconnect" or "restore",
// and the step. The Codex
// home, data folder and vault file come from the environment.
// Exit 0: finished; 3: failed.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../../core/tests/step_faults.hpp"
#include "../codex_fixture.hpp"
#include "clients/manifest.hpp"
#include "codex/auth_json.hpp"
#include "codex/config_writer.hpp"
#include "codex/way_back.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"
#include "core/toml/document.hpp"
#include "core/vault.hpp"

using namespace kavex;
using namespace kavex::codex;

namespace {

Status run(std::string_view scenario, clients::Manifest& manifest, const Vault& vault) {
    if (scenario == "apply" || scenario == "reapply") {
        auto in = scenario == "apply" ? codex::test::first_input() : codex::test::other_input();
        if (auto written = write_codex_config_toml(in, manifest, vault, true, std::nullopt); !written)
            return fail(written.error());
        return write_codex_auth_json(in.api_key, manifest, vault, true);
    }
    if (scenario == "move") {
        const auto before = TRY(read_optional_file(codex_config_path()));
        auto doc = toml::parse_document(before.value_or(""));
        if (!doc) return fail(ErrorCode::INTERNAL, "config.toml does not parse");
        if (toml::Table* providers = doc->root().get_table_like("model_providers")) providers->remove("kavex");
        doc->root().remove("model_provider");
        return write_codex_config_recorded(before, doc->render(), vault);
    }
    if (scenario == "disconnect") return disconnect_codex_config("kavex", manifest, vault, codex::test::kSettingsText);
    if (scenario == "restore") return restore_codex_originals("kavex", manifest, vault, codex::test::kSettingsText);
    return fail(ErrorCode::INTERNAL, "unknown scenario");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    Vault vault = open_vault();
    auto manifest = clients::load_manifest();
    if (!manifest) return 3;
    kavex::test::StepFaults faults(std::atoi(argv[2]), kavex::test::StepFaults::Action::kill);
    ScopedFileOps scope(faults);
    if (auto done = run(argv[1], *manifest, vault); !done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 3;
    }
    return 0;
}
