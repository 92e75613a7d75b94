#include "commands/official_commands.hpp"

#include "official/codex_login.hpp"
#include "proxy/manager.hpp"
#include "shell/app_handle.hpp"

namespace kavex::commands {

namespace {

official::AccountStore account_store(const CommandCall& call) {
    return official::AccountStore{call.states.core->vault, &call.runtime.blocking_pool()};
}

official::SignInEnv sign_in_env(const CommandCall& call, bool with_store) {
    const official::OfficialReach reach = official_reach(call.states);
    official::SignInEnv env;
    env.endpoints = reach.endpoints;
    env.network = official::official_network(reach, call.runtime.executor());
    env.clock = reach.clock;
    if (with_store) env.store = account_store(call);
    return env;
}

}  // namespace

official::OfficialReach official_reach(const ManagedStates& states) {
    return states.manager ? states.manager->reach() : official::OfficialReach{};
}

async::Task<Result<proxy::ProviderTable>> official_proxy_entries(app::App& core, async::asio::thread_pool& blocking,
                                                                 const official::OfficialEndpoints& endpoints) {
    const official::AccountStore store{core.vault, &blocking};
    auto views = co_await official::list_official_account_views(store);
    if (!views) co_return std::unexpected(std::move(views.error()));
    auto presets = official::official_account_presets(*views, endpoints);
    co_return proxy::ProviderTable(std::make_move_iterator(presets.begin()), std::make_move_iterator(presets.end()));
}

async::Task<Result<proxy::ProviderTable>> list_official_proxy_providers(app::App& core,
                                                                        async::asio::thread_pool& blocking,
                                                                        const official::OfficialEndpoints& endpoints) {
    proxy::ProviderTable providers;
    {
        auto settings = co_await core.settings.read();
        providers = proxy::ProviderTable(settings->local_providers.begin(), settings->local_providers.end());
    }
    auto official = co_await official_proxy_entries(core, blocking, endpoints);
    if (!official) co_return std::unexpected(std::move(official.error()));
    if (auto added = proxy::add_official_providers(providers, std::move(*official)); !added)
        co_return std::unexpected(std::move(added.error()));
    co_return providers;
}

void add_official_commands(CommandBodies& bodies) {
    bodies.add_task_result("start_official_auth", [](const CommandCall& call) -> async::Task<Result<official::DeviceLogin>> {
        // Named, not temporaries: g++ 12 destroys a temporary held across co_await twice.
        const official::SignInEnv env = sign_in_env(call, false);
        std::string kind = call.args.string("kind");
        co_return co_await official::start_official_auth(*call.states.manager, env, std::move(kind));
    });
    bodies.add_task_result("poll_official_auth",
                           [](const CommandCall& call) -> async::Task<Result<official::OfficialAuthPoll>> {
                               const official::SignInEnv env = sign_in_env(call, true);
                               std::string handle = call.args.string("handle");
                               co_return co_await official::poll_official_auth(*call.states.manager, env,
                                                                               std::move(handle));
                           });
    bodies.add_task_result("cancel_official_auth", [](const CommandCall& call) -> async::Task<Status> {
        std::string handle = call.args.string("handle");
        co_await official::cancel_official_auth(*call.states.manager, std::move(handle));
        co_return Status{};
    });
    // The page is the kind's fixed page (the user types the code there); the
    // system opener may take a moment, so it runs on the pool.
    bodies.add_task_result("open_official_auth", [](const CommandCall& call) -> async::Task<Status> {
        auto page = official::verification_url(official_reach(call.states).endpoints, call.args.string("kind"));
        if (!page) co_return std::unexpected(std::move(page.error()));
        shell::AppHandle* handle = call.states.app;
        auto open = [handle, &page]() -> Status {
            if (handle == nullptr || !handle->facilities.open || !handle->facilities.open(*page))
                return fail(ErrorCode::IO, "无法打开官方授权网页。");
            return {};
        };
        co_return co_await async::run_blocking(call.runtime.blocking_pool(), open);
    });

    bodies.add_task_result("list_official_accounts",
                           [](const CommandCall& call) -> async::Task<Result<std::vector<official::AccountView>>> {
                               const official::AccountStore store = account_store(call);
                               co_return co_await official::list_official_account_views(store);
                           });
    // The changes are refused while the proxy runs, before anything else is
    // looked at: a running proxy never works with accounts that changed under it.
    bodies.add_task_result("remove_official_account", [](const CommandCall& call) -> async::Task<Status> {
        if (auto stopped = co_await proxy::ensure_proxy_stopped(*call.states.proxy); !stopped) co_return stopped;
        const official::AccountStore store = account_store(call);
        std::string id = call.args.string("id");
        co_return co_await official::remove_official_account(store, std::move(id));
    });
    bodies.add_task_result("set_official_account_model", [](const CommandCall& call) -> async::Task<Status> {
        if (auto stopped = co_await proxy::ensure_proxy_stopped(*call.states.proxy); !stopped) co_return stopped;
        std::string model = call.args.string("model");
        if (auto valid = official::check_official_model(model); !valid) co_return valid;
        const official::AccountStore store = account_store(call);
        std::string id = call.args.string("id");
        co_return co_await official::set_official_account_model(store, std::move(id), std::move(model));
    });
    bodies.add_task_result("import_official_codex",
                           [](const CommandCall& call) -> async::Task<Result<official::AccountView>> {
                               if (auto stopped = co_await proxy::ensure_proxy_stopped(*call.states.proxy); !stopped)
                                   co_return std::unexpected(std::move(stopped.error()));
                               const Clock* clock = official_reach(call.states).clock;
                               auto read = [clock] { return official::import_codex_login(*clock); };
                               auto account = co_await async::run_blocking(call.runtime.blocking_pool(), read);
                               if (!account) co_return std::unexpected(std::move(account.error()));
                               const official::AccountStore store = account_store(call);
                               co_return co_await official::store_official_account(store, std::move(*account));
                           });

    bodies.add_task_result("local_proxy_providers",
                           [](const CommandCall& call) -> async::Task<Result<std::vector<settings::LocalProvider>>> {
                               const official::OfficialEndpoints endpoints = official_reach(call.states).endpoints;
                               auto table = co_await list_official_proxy_providers(
                                   *call.states.core, call.runtime.blocking_pool(), endpoints);
                               if (!table) co_return std::unexpected(std::move(table.error()));
                               std::vector<settings::LocalProvider> listed;
                               listed.reserve(table->size());
                               for (auto& [id, p] : *table) listed.push_back(std::move(p));
                               co_return listed;
                           });
}

}  // namespace kavex::commands
