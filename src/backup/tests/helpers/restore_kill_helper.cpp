// A restore of a backup file into a data folder, killed with SIGKILL before
// its n-th mutating file step (0: never); the flush of each file's content
// counts as a step, so a kill there leaves the written temporary behind.
// Arguments: "restore", the data folder, the vault file, the backup file, its
// password, the confirmed token, the step.
// The settings are those of the data folder's settings.json, as the program
// loads them. Exit 0: done; 3: refused.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "../../../core/tests/step_faults.hpp"
#include "backup/restore.hpp"
#include "core/atomic.hpp"
#include "settings/settings_records.hpp"

using namespace kavex;

namespace {

Status run(const std::string& op, const std::filesystem::path& data, const Vault& vault, const std::string& file,
           const std::string& password, const std::string& token, int step) {
    if (op != "restore") return refuse("unknown operation");
    auto bytes = TRY(read_optional_file(data / "settings.json"));
    settings::Settings current;
    if (bytes) current = TRY(settings::parse_settings_json(*bytes));
    std::optional<kavex::test::StepFaults> faults;
    std::optional<ScopedFileOps> scope;
    if (step > 0) {
        faults.emplace(step, kavex::test::StepFaults::Action::kill, false, true);
        scope.emplace(*faults);
    }
    auto outcome = TRY(backup::run_resource_restore(data, current, vault, file, password, token));
    return outcome.added > 0 ? Status{} : refuse("nothing added");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) return 2;
    const Vault vault(argv[3], nullptr);
    if (auto done = run(argv[1], argv[2], vault, argv[4], argv[5], argv[6], std::atoi(argv[7])); !done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 3;
    }
    return 0;
}
