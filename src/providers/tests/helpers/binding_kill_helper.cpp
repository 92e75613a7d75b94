// One operation on one client of the binding world the environment names,
// as the provider commands run it, killed with SIGKILL before the mutating
// file step given (0: never). Arguments: the client, the operation, the step.
// Operations: "switch-a", "switch-b" (to the client's provider a or b),
// "restore" (through a), "settle" (a state query, which settles a journal
// left behind), "back" (a forced restore through whichever provider is bound,
// nothing when none is). Exit 0: done; 3: refused.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "../../../core/tests/step_faults.hpp"
#include "binding_world.hpp"
#include "providers/further_clients.hpp"
#include "providers/local_clients.hpp"

using namespace kavex;
using namespace kavex::providers;
namespace world = kavex::providers::test;

namespace {

template <class T>
Status status_of(Result<T> r) {
    if (!r) return fail(std::move(r).error());
    return {};
}

Status run(std::string_view client, std::string_view op, int step) {
    const world::ClientCase& c = world::client_case(client);
    const Vault vault = world::world_vault(data_dir().parent_path());
    const bool bound = world::is_bound_client(client);
    const auto a = world::client_provider(c, "a");
    const LocalClientStore store = TRY(open_local_client_store());
    auto digest = [&]() -> Result<std::string> {
        return bound ? local_client_digest(store, client) : current_client_state_digest(vault, client);
    };

    if (op == "settle") {
        if (bound) return status_of(local_client_binding_state(store, a));
        return status_of(further_client_state(vault, a));
    }
    if (op == "back") {
        std::optional<std::string> owner;
        if (bound) {
            auto bindings = TRY(load_local_client_bindings(store));
            if (auto it = bindings.clients.find(std::string(client)); it != bindings.clients.end())
                owner = it->second.provider_id;
        } else if (auto record = TRY(read_community_restore_record(vault, client))) {
            owner = record->provider_id;
        }
        if (!owner) return {};
        const auto p = world::client_provider(c, *owner == a.id ? "a" : "b");
        const std::string expected = TRY(digest());
        return bound ? restore_local_client_files(store, p, expected, true)
                     : restore_further_client(vault, p, expected, true);
    }

    const std::string expected = TRY(digest());
    std::optional<kavex::test::StepFaults> faults;
    std::optional<ScopedFileOps> scope;
    if (step > 0) {
        faults.emplace(step, kavex::test::StepFaults::Action::kill);
        scope.emplace(*faults);
    }
    if (op == "restore")
        return bound ? restore_local_client_files(store, a, expected) : restore_further_client(vault, a, expected);
    const auto p = world::client_provider(c, op == "switch-a" ? "a" : "b");
    const std::string key = world::provider_key(p.id);
    if (bound) return status_of(bind_local_client(store, p, key, expected));
    return status_of(apply_provider_to_further_client(vault, p, key, expected));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    if (auto done = run(argv[1], argv[2], std::atoi(argv[3])); !done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 3;
    }
    return 0;
}
