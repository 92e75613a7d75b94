#include "desktop_app.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <future>

#include "account/low_balance.hpp"
#include "agents/client_homes.hpp"
#include "app/app.hpp"
#include "backup/restore.hpp"
#include "commands/backup_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/provider_tray.hpp"
#include "commands/shell_commands.hpp"
#include "commands/transition_commands.hpp"
#include "core/async/runtime.hpp"
#include "core/atomic.hpp"
#include "core/paths.hpp"
#include "platform/exec.hpp"
#include "platform/thread.hpp"
#include "shell/app_config.hpp"
#include "shell/app_handle.hpp"
#include "shell/app_updates.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/event_relay.hpp"
#include "shell/gtk/gtk_host.hpp"
#include "shell/logging.hpp"
#include "shell/resource_links.hpp"
#include "shell/setup.hpp"
#include "shell/single_instance.hpp"

namespace kavex::desktop {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
// How long the quit waits for uploads to give their locks back.
constexpr std::chrono::milliseconds kQuitReleaseBound{3000};

using AppPtr = std::shared_ptr<app::App>;

// The settings that window `main` follows, read without waiting for the
// settings lock: none while a writer holds it or waits for it.
std::optional<shell::WindowPreferences> window_preferences(const AppPtr& app) {
    auto settings = app->settings.try_read();
    if (!settings) return std::nullopt;
    return shell::WindowPreferences{(*settings)->theme, (*settings)->close_to_tray};
}

constexpr std::string_view kInstanceSummary = "无法确认这个数据文件夹是否正被另一个 Kavex 使用。";
constexpr std::string_view kInstanceAdvice = "请关闭其他 Kavex，或确认该文件夹存在且可以读写，然后重新启动。";

// A start that stops is reported on standard error and, where a display can
// be opened, in a window; either way the process ends with status 1.
int refuse_start(const shell::StartRefusal& refusal) {
    std::fprintf(stderr, "unable to start: %s (%s)\n", refusal.detail.c_str(), refusal.path.c_str());
    if (!shell::show_start_refusal(refusal)) spdlog::debug("no display for the start refusal");
    return 1;
}

// The watcher asks the window from a task thread: the question runs on the
// window's loop, and an answer that does not come soon counts as a no.
bool window_in_front(shell::ShellHost* window) {
    if (!window) return false;
    auto asked = std::make_shared<std::promise<bool>>();
    auto answer = asked->get_future();
    window->post([window, asked] {
        auto state = window->window_state();
        asked->set_value(state.visible && state.focused);
    });
    if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
    return answer.get();
}

async::Task<bool> sleep_on_runtime(std::chrono::seconds interval) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return true;
}

std::string working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace

int run_desktop_app(const std::vector<std::string>& args) {
    shell::install_console_logging();

    // Decided before anything loads: a later start must not finish or roll
    // back a journal that the running instance may be writing. The lock lives
    // in the data folder, so that every start on one folder meets there.
    const std::filesystem::path data = data_dir();
    std::unique_ptr<shell::SingleInstance> instance;
    shell::SingleInstance::Options options{std::string(shell::kIdentifier), {}, std::chrono::seconds(5), data};
    auto role = shell::SingleInstance::claim(options, args, working_folder(), instance);
    if (!role) {
        // Without the check a second copy could run beside a live one: stop here.
        return refuse_start(
            {std::string(kInstanceSummary), std::string(kInstanceAdvice), data.string(), role.error().display()});
    }
    if (*role == shell::SingleInstance::Role::HandedOver) {
        spdlog::info("another instance is running; this start was handed over to it");
        return 0;
    }

    // The runtime outlives the App: the App's locks and event channel keep
    // the wakers of parked tasks, which post onto the runtime's loop.
    async::Runtime runtime;
    app::LoadEnv load;
    load.recover_resource_restore = backup::recover_resource_restore;
    load.clear_client_leftovers = [] {
        const agents::StartClearing cleared = agents::clear_client_leftovers_at_start();
        if (cleared.removed)
            spdlog::info("removed {} leftovers of interrupted writes and commands", cleared.removed);
        if (!cleared.way_backs)
            spdlog::warn("what an interrupted way back left could not be cleared yet: {}",
                         cleared.way_backs.error().message());
        if (!cleared.mode_backups)
            spdlog::warn("the backups of interrupted connection-mode changes were not cleared: {}",
                         cleared.mode_backups.error().message());
        if (!cleared.skill_copies)
            spdlog::warn("the skill copies of interrupted changes were not cleared: {}",
                         cleared.skill_copies.error().message());
        if (!cleared.mcp_change)
            spdlog::warn("an interrupted MCP change was not settled: {}", cleared.mcp_change.error().message());
        if (!cleared.vault_entries)
            spdlog::warn("the vault entries no record names were not dropped: {}",
                         cleared.vault_entries.error().message());
        else if (*cleared.vault_entries)
            spdlog::info("dropped {} vault entries no record names", *cleared.vault_entries);
    };
    // The platform client's transfers run on the runtime, whose shutdown ends them while the App is there.
    load.platform_network = http::Network{runtime.executor()};
    auto app = app::App::load_for_start(std::move(load));
    if (!app) {
        const app::LoadFailure& failure = app.error();
        return refuse_start({failure.summary, failure.advice, failure.path.string(), failure.error.display()});
    }

    shell::AppHandle handle{nullptr, shell::system_facilities()};
    // The account area reaches the sign-in layer through the App's session service.
    const account::AccountEnv account_env = account::with_app_sign_in({});
    commands::Dispatcher dispatcher(runtime, commands::register_managed_states(*app, &handle),
                                    commands::built_command_bodies(account_env), commands::built_record_checks());

    // A conversation move or legacy repair a crash interrupted is settled before anything reads Codex's store.
    commands::settle_interrupted_recovery(runtime, (*app)->vault);
    commands::forget_expired_remote_backup_locks();

    std::optional<Result<shell::ApplicationContext>> context;
    if (auto ec = platform::run_on_thread_with_stack(kContextStackBytes, "kavex-context", [&] {
            context.emplace(shell::build_application_context(shell::embedded_asset_table()));
        })) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", ec.message().c_str());
        return 101;
    }
    if (!*context) {
        std::fprintf(stderr, "creating the generated application context failed: %s\n",
                     (*context).error().display().c_str());
        return 101;
    }

    // Updates come from the feed the compiled configuration names, over the
    // system's trust roots, and are checked against the compiled-in key.
    std::optional<std::filesystem::path> restart_into;
    std::shared_ptr<shell::AppUpdates> updates = dispatcher.states().updates;
    {
        shell::UpdaterEnv env;
        env.network.executor = runtime.executor();
        env.settings = shell::read_updater_settings((*context)->config.facilities);
        env.restart = [&restart_into, &handle](const std::filesystem::path& program) {
            restart_into = program;
            if (handle.host) handle.host->quit(0);
        };
        updates->set_env(std::move(env));
    }

    shell::PreferencesProbe preferences = [app = *app] { return window_preferences(app); };
    shell::ShellHost* window = nullptr;
    auto host = shell::GtkHost::create(
        **context, shell::HostCallbacks{
                       .on_command = dispatcher.handler(),
                       .on_tray_item =
                           [&dispatcher, &runtime](const std::string& id) {
                               commands::handle_tray_menu_event(dispatcher.states(), runtime, id);
                           },
                       .on_close_requested = [preferences] { return shell::handle_main_window_close(preferences); },
                       // The system opener may take a moment to answer: never on the window's thread.
                       .on_external_link =
                           [&runtime, &handle](const std::string& address) {
                               async::asio::post(runtime.blocking_pool(), [open = handle.facilities.open, address] {
                                   if (auto opened = open(address); !opened)
                                       spdlog::warn("the system could not open a link: {}", opened.error().message());
                               });
                           },
                   });
    if (!host) {
        std::fprintf(stderr, "error while running morvane desktop: %s\n", host.error().message().c_str());
        return 101;
    }
    window = host->get();
    handle.host = window;
    handle.facilities.save_dialog = [gtk = host->get()](shell::SaveDialogRequest request,
                                                        std::function<void(shell::SaveDialogAnswer)> answer) {
        gtk->show_save_dialog(std::move(request), std::move(answer));
    };
    handle.facilities.open_dialog = [gtk = host->get()](shell::SaveDialogRequest request,
                                                        std::function<void(shell::SaveDialogAnswer)> answer) {
        gtk->show_open_dialog(std::move(request), std::move(answer));
    };
    handle.facilities.folder_dialog = [gtk = host->get()](std::string title,
                                                          std::function<void(shell::SaveDialogAnswer)> answer) {
        gtk->show_folder_dialog(std::move(title), std::move(answer));
    };
    handle.facilities.clipboard_write = [gtk = host->get()](std::string_view text) { return gtk->write_clipboard(text); };

    shell::SetupSteps steps;
    std::shared_ptr<shell::ResourceLinks> links = dispatcher.states().state;
    // The links this start was given; later ones come with later starts.
    steps.connect_deep_links = [&] {
        for (std::size_t i = 1; i < args.size(); ++i)
            if (shell::looks_like_resource_link(args[i])) shell::accept_resource_link(*links, handle, args[i]);
    };
    steps.start_event_relay = [&] { shell::start_app_event_forwarder(runtime, handle, (*app)->events); };
    steps.start_low_balance_watch = [&] {
        account::AccountEnv env = account_env;
        env.blocking = &runtime.blocking_pool();
        account::LowBalanceHooks hooks{.sleep = sleep_on_runtime, .window_in_front = [window] { return window_in_front(window); }};
        runtime.spawn(account::watch_low_balance(**app, std::move(env), std::move(hooks)), "low-balance watcher");
    };
    steps.start_update_check = [&] {
        runtime.spawn(
            [](async::Runtime& rt, std::shared_ptr<shell::AppUpdates> flow, shell::AppHandle& app) -> async::Task<void> {
                co_await sleep_on_runtime(shell::update_limits::kStartupCheckDelay);
                (void)flow->start_check(false, rt, [&app](const shell::AppUpdateStatus& status) {
                    if (auto value = json::to_value(status); value && app.host)
                        app.host->emit(shell::kAppUpdateEvent, *value);
                });
            }(runtime, updates, handle),
            "start-up update check");
    };
    steps.refresh_provider_tray = [&] { commands::refresh_provider_tray(dispatcher.states(), runtime); };
    if (auto setup = shell::setup_desktop_shell(*window, preferences, steps); !setup) {
        std::fprintf(stderr, "error while running morvane desktop: %s\n", setup.error().message().c_str());
        return 101;
    }
    if (const auto& kept = (*app)->settings_kept_aside) {
        host->get()->show_notice("设置文件已损坏",
                                 "settings.json 无法读取，已原样保留为 " + file_name_text(*kept) +
                                     "（在数据文件夹中），本次以初始设置启动。");
    }
    if (instance) {
        instance->deliver_to([window, links, &handle](shell::SecondStart start) {
            window->post([window, links, &handle, start = std::move(start)] {
                shell::handle_second_instance(*window, start.args, [&](std::string_view text) {
                    shell::accept_resource_link(*links, handle, text);
                });
            });
        });
    }

    int status = window->run();
    // An upload under way gives its WebDAV lock back while the runtime still runs.
    commands::release_remote_backup_locks(kQuitReleaseBound);
    instance.reset();
    // Teardown, each step before what it uses goes: the event relay ends (the
    // channel closes while the loop and the window still exist), then the
    // tasks stop while the App and the window they use are still there; the
    // App then goes before the runtime whose loop its wakers name.
    (*app)->events.close();
    // A task waiting on a keyring prompt would hold the quit up: it gives up.
    (*app)->vault->stop_waiting_for_user();
    runtime.shutdown();
    if (restart_into) {
        // The installed update takes this process's place, with the same arguments.
        auto failed = platform::replace_process_image(*restart_into, args);
        std::fprintf(stderr, "the updated program could not be started: %s\n", failed.message().c_str());
        return 1;
    }
    return status;
}

}  // namespace kavex::desktop
