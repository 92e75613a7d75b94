// Configures one further client the way agent management does (the record
// that takes it back is kept before the first write, here in the file named
// by the third argument) and kills itself with SIGKILL before the mutating
// file step given. Arguments: the client id, the step, the record file. The
// homes come from the environment; the registry is the file store of
// KAVEX_REGISTRY_ROOT. Exit 0: finished; 3: failed.
//
// "zcode-lock CONFIG WHEN": takes ZCode's lock beside CONFIG and kills itself
// while holding it: WHEN "empty" between creating the owner file and writing
// it, "held" once the lock is taken.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../../../core/tests/step_faults.hpp"
#include "clients/additional_clients.hpp"
#include "clients/zcode_lock.hpp"

using namespace kavex;

namespace {

// Ends the process at the first write, whatever is being written.
class KillAtWrite : public FileOps {
public:
    std::error_code write_all(const platform::File&, std::string_view) override {
        ::kill(::getpid(), SIGKILL);
        return {};
    }
};

int hold_zcode_lock_and_die(const std::string& config, const std::string& when) {
    KillAtWrite killer;
    std::optional<ScopedFileOps> scope;
    if (when == "empty") scope.emplace(killer);
    auto held = clients::acquire_zcode_lock(config, std::chrono::seconds(5));
    if (!held) {
        std::fprintf(stderr, "%s\n", held.error().message().c_str());
        return 3;
    }
    ::kill(::getpid(), SIGKILL);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "zcode-lock") return hold_zcode_lock_and_die(argv[2], argv[3]);
    if (argc != 4) return 2;
    const std::string record = argv[3];
    clients::AdditionalClientWrite w{"https://relay.example", "sk-killed-0123456789",
                                     std::string(argv[1]) == "claude_desktop" ? "claude-sonnet-4-5" : "gemini-2.5-pro",
                                     {}, std::nullopt, nullptr, {}};
    w.before_write = [&record](const clients::ConfigUndo& planned) -> Status {
        auto text = clients::config_undo_text(planned);
        if (!text) return fail(ErrorCode::INTERNAL, "record");
        return atomic_write(record, *text, true);
    };
    kavex::test::StepFaults faults(std::atoi(argv[2]), kavex::test::StepFaults::Action::kill);
    ScopedFileOps scope(faults);
    if (auto done = clients::apply_additional_client_config(argv[1], w); !done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 3;
    }
    return 0;
}
