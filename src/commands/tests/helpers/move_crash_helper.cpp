// Moves Codex's conversations the way migration_recover does once its checks
// passed (config.toml written, and put back if the move gives up, with the
// connection's record), on the checked context the test saved as JSON, and
// kills itself with SIGKILL before the step given: each file call, each
// flush and each step of the move counts. Arguments: CONTEXT_FILE STEP. The
// Codex home, data folder and vault file come from the environment.
// Exit 0: finished; 3: failed.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "../../../core/tests/step_faults.hpp"
#include "codex/way_back.hpp"
#include "core/json/reader.hpp"
#include "core/paths.hpp"
#include "core/vault.hpp"
#include "migrate/conversation_transition.hpp"

using namespace kavex;

namespace {

std::optional<std::string> text_or_none(const json::Value& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string(value.as_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto saved = json::parse_json_value(text);
    if (!saved || !saved->is_object()) return 2;
    const json::Value& c = *saved;
    migrate::TransitionContext context;
    context.home = std::string(c["home"].as_str());
    context.new_config = std::string(c["new_config"].as_str());
    context.target_provider = std::string(c["target_provider"].as_str());
    context.target_model = text_or_none(c["target_model"]);
    context.config_before = text_or_none(c["config_before"]);
    context.auth_before = text_or_none(c["auth_before"]);
    context.official = c["official"].as_bool();

    const Vault vault = open_vault();
    kavex::test::StepFaults files(std::atoi(argv[2]), kavex::test::StepFaults::Action::kill, false, true);
    migrate::TransitionEnv env;
    env.processes = [] { return std::vector<platform::ProcessEntry>(); };
    env.codex_home = [] { return codex_home(); };
    env.recovery.step = [&files](std::string_view) { files.step(); };
    env.write_config = [&vault](const std::filesystem::path&, const std::optional<std::string>& before,
                                const std::string& after) { return codex::write_codex_config_recorded(before, after, vault); };
    env.put_back_config = [&vault](const std::filesystem::path&, const std::string& written,
                                   const std::optional<std::string>& before) {
        return codex::put_back_codex_config(written, before, vault);
    };
    ScopedFileOps scope(files);
    auto moved = migrate::move_conversations_to_target(context, env);
    if (!moved) {
        std::fprintf(stderr, "%s\n", moved.error().message().c_str());
        return 3;
    }
    return 0;
}
