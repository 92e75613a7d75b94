#pragma once
// One operation on one client of the binding world the environment names, as
// the provider commands run it, optionally killed with SIGKILL before the
// mutating file step given (0: never). Run by the kill helper in a child that
// the test kills, and by the test itself for the operations that follow a
// kill (the next operation settles what the killed one left).
//
// Operations: "switch-a", "switch-b" (to the client's provider a or b),
// "restore" (through a), "settle" (a state query, which settles a journal
// left behind), "back" (a forced restore through whichever provider is bound,
// nothing when none is).

#include <optional>
#include <string>
#include <string_view>

#include "../../core/tests/step_faults.hpp"
#include "binding_world.hpp"
#include "providers/further_clients.hpp"
#include "providers/local_clients.hpp"

namespace kavex::providers::test {

template <class T>
Status status_of(Result<T> r) {
    if (!r) return fail(std::move(r).error());
    return {};
}

inline Status run_binding_operation(std::string_view client, std::string_view op, int step) {
    // The runs that are not killed skip the flushes too: nothing here stages a power cut.
    kavex::test::UnflushedFileOps unflushed;
    ScopedFileOps unflushed_scope(unflushed);

    const ClientCase& c = client_case(client);
    const Vault vault = world_vault(data_dir().parent_path());
    const bool bound = is_bound_client(client);
    const auto a = client_provider(c, "a");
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
        const auto p = client_provider(c, *owner == a.id ? "a" : "b");
        const std::string expected = TRY(digest());
        return bound ? restore_local_client_files(store, p, expected, true)
                     : restore_further_client(vault, p, expected, true);
    }

    const std::string expected = TRY(digest());
    // Steps count from the operation itself, after what it is checked against was read.
    kavex::test::StepFaults faults(step, kavex::test::StepFaults::Action::kill);
    std::optional<ScopedFileOps> fault_scope;
    if (step > 0) fault_scope.emplace(faults);
    if (op == "restore")
        return bound ? restore_local_client_files(store, a, expected) : restore_further_client(vault, a, expected);
    const auto p = client_provider(c, op == "switch-a" ? "a" : "b");
    const std::string key = provider_key(p.id);
    if (bound) return status_of(bind_local_client(store, p, key, expected));
    return status_of(apply_provider_to_further_client(vault, p, key, expected));
}

}  // namespace kavex::providers::test
