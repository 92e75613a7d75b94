// One upload of this data folder's backup through the command the window
// calls, in a process of its own that a test kills (SIGKILL) or quits
// midway. The data folder, the vault file and HOME come from the
// environment, as the program takes them.
//
//   kavex_remote_upload_helper ARGS_JSON STALL_MS LOCK_MS
//
// ARGS_JSON is what the window sends to upload_resource_remote. Prints
// "started" once the command is under way, then "done " and its outcome as
// JSON when it ends; when standard input closes, quits as the program does
// (each upload gives its WebDAV lock back, at most 3 s), prints "quit" and
// ends.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "backup/restore.hpp"
#include "commands/backup_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/shell_commands.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/vault.hpp"
#include "shell/app_handle.hpp"
#include "shell/fake_host.hpp"

using namespace kavex;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto args = json::parse_json_value(argv[1]);
    if (!args) return 2;
    commands::RemoteBackupEnv remote;
    remote.limits.stall = std::chrono::milliseconds(std::stoll(argv[2]));
    remote.limits.lock = std::chrono::milliseconds(std::stoll(argv[3]));

    app::LoadEnv env;
    env.open_vault = [](const std::filesystem::path& data) { return open_vault(nullptr, data); };
    env.recover_resource_restore = backup::recover_resource_restore;
    auto core = app::App::load(env);
    if (!core) {
        std::fprintf(stderr, "the App did not load: %s\n", core.error().message().c_str());
        return 3;
    }
    shell::FakeHost host{shell::HostCallbacks{}};
    shell::AppHandle handle;
    handle.host = &host;
    async::Runtime runtime{2, 2};
    {
        commands::CommandBodies bodies = commands::built_command_bodies();
        commands::add_backup_commands(bodies, remote);
        commands::Dispatcher dispatcher(runtime, commands::register_managed_states(*core, &handle), std::move(bodies),
                                        commands::built_record_checks());
        dispatcher.handler()(shell::InvokeRequest{"upload_resource_remote", std::move(*args)},
                             shell::Reply([](shell::InvokeOutcome o) {
                                 std::cout << "done " << (o.ok ? "ok " : "refused ") << json::compact_text(o.value)
                                           << std::endl;
                             }));
        std::cout << "started" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
        commands::release_remote_backup_locks(std::chrono::seconds(3));
        runtime.shutdown();
    }
    std::cout << "quit" << std::endl;
    return 0;
}
