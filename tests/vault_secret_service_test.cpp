// The vault over a real Secret Service: gnome-keyring in a private D-Bus
// session, with its own home and XDG folders, so the user's keyring is never
// touched. The test starts the session and runs itself inside it; the part
// that runs inside is chosen by KAVEX_SECRET_SERVICE_STAGE.

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"

#include "core/credential_chunks.hpp"
#include "core/tests/temp_dir.hpp"
#include "core/vault.hpp"
#include "support/private_keyring.hpp"

using namespace kavex;
using namespace kavex;
using kavex::test::ScopedEnv;
using kavex::test::TempDir;

namespace {

using kavex::test::program_exists;

const char* stage() { return kavex::test::secret_service_stage(); }

std::string varied(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
    return out;
}

// Before the keyring exists: the service answers, but there is no default
// collection to write to, so the vault must choose its file without prompting.
void run_without_keyring() {
    TempDir data;
    Vault vault = open_vault(platform::make_secret_service_store(), data.path());
    EXPECT_EQ(vault.backend_label(), "file");
}

void run_unlocked() {
    TempDir data;
    std::shared_ptr<platform::CredentialStore> store = platform::make_secret_service_store();
    Vault vault = open_vault(store, data.path());
    ASSERT_EQ(vault.backend_label(), "keychain");
    // The probe only reads.
    EXPECT_EQ(read_credential(*store, kVaultService, kVaultProbeUser).value(), std::nullopt);

    EXPECT_EQ(vault_get(vault, "cli-key").value(), std::nullopt);
    for (std::string value : {std::string("sk-plain"), std::string(""), std::string("中文 ✓ \xF0\x9F\x98\x80")}) {
        ASSERT_TRUE(vault_put(vault, "cli-key", value));
        EXPECT_EQ(vault_get(vault, "cli-key").value(), value);
        EXPECT_EQ(read_credential(*store, kVaultService, "cli-key").value(), value);
    }

    // Chunked, then chunked again: only the second generation stays.
    const std::string first = varied(5000), second = varied(3000);
    ASSERT_TRUE(vault_put(vault, "official-accounts-v1", first));
    auto main1 = read_credential(*store, kVaultService, "official-accounts-v1").value();
    ASSERT_TRUE(main1 && main1->view().starts_with(kChunkMarker));
    auto m1 = parse_chunk_manifest(main1->view()).value().value();
    EXPECT_EQ(m1.chunks, 6u);
    ASSERT_TRUE(vault_put(vault, "official-accounts-v1", second));
    EXPECT_EQ(vault_get(vault, "official-accounts-v1").value(), second);
    auto m2 = parse_chunk_manifest(read_credential(*store, kVaultService, "official-accounts-v1").value()->view())
                  .value()
                  .value();
    for (std::uint64_t i = 0; i < m1.chunks; ++i)
        EXPECT_EQ(read_credential(*store, kVaultService, chunk_user("official-accounts-v1", m1.generation, i)).value(),
                  std::nullopt);

    ASSERT_TRUE(vault_delete(vault, "official-accounts-v1"));
    ASSERT_TRUE(vault_delete(vault, "never-written"));
    EXPECT_EQ(vault_get(vault, "official-accounts-v1").value(), std::nullopt);
    for (std::uint64_t i = 0; i < m2.chunks; ++i)
        EXPECT_EQ(read_credential(*store, kVaultService, chunk_user("official-accounts-v1", m2.generation, i)).value(),
                  std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(data / "vault.json"));

    // A locked keyring is still the keychain: a call asks to unlock it; here
    // nobody can answer the prompt, so the call fails and says why, and a new
    // vault stays with the keychain instead of starting a second store in its file.
    ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                          "org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
              0);
    auto locked = vault_get(vault, "cli-key");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code(), ErrorCode::VAULT_UNAVAILABLE);
    EXPECT_TRUE(locked.error().message().starts_with("Couldn't access platform secure storage: the keyring is locked"))
        << locked.error().message();
    Vault reopened = open_vault(platform::make_secret_service_store(), data.path());
    EXPECT_EQ(reopened.backend_label(), "keychain");
    EXPECT_FALSE(vault_put(reopened, "cli-key", "sk-new"));
    EXPECT_FALSE(std::filesystem::exists(data / "vault.json"));
}

// The system prompter the keyring asks to show its unlock prompt, standing
// in for the desktop's: it takes every prompt and answers none, so a prompt
// stays open for as long as it runs, as one the user leaves on screen.
class SilentPrompter {
public:
    SilentPrompter() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return owned_ || failed_; });
    }
    ~SilentPrompter() {
        if (context_) g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
    }
    [[nodiscard]] bool owned() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    // Waits until the keyring asked to begin a prompt.
    bool wait_for_prompt(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return prompts_ > 0; });
    }

private:
    static constexpr const char* kXml =
        "<node><interface name='org.gnome.keyring.internal.Prompter'>"
        "<method name='BeginPrompting'><arg type='o' name='callback' direction='in'/></method>"
        "<method name='PerformPrompt'><arg type='o' name='callback' direction='in'/>"
        "<arg type='s' name='type' direction='in'/><arg type='a{sv}' name='properties' direction='in'/>"
        "<arg type='s' name='exchange' direction='in'/></method>"
        "<method name='StopPrompting'><arg type='o' name='callback' direction='in'/></method>"
        "</interface></node>";

    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                GDBusMethodInvocation* invocation, gpointer self) {
                auto* me = static_cast<SilentPrompter*>(self);
                if (std::string_view(method) == "StopPrompting") {
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                    return;
                }
                // Never answered while the prompter runs: the prompt stays open.
                me->held_.push_back(invocation);
                std::lock_guard lock(me->mutex_);
                ++me->prompts_;
                me->changed_.notify_all();
            },
            nullptr, nullptr, {}};
        guint object = bus ? g_dbus_connection_register_object(bus, "/org/gnome/keyring/Prompter", node->interfaces[0],
                                                               &vtable, this, nullptr, nullptr)
                           : 0;
        guint name = bus ? g_bus_own_name_on_connection(
                               bus, "org.gnome.keyring.SystemPrompter", G_BUS_NAME_OWNER_FLAGS_NONE,
                               +[](GDBusConnection*, const gchar*, gpointer self) {
                                   auto* me = static_cast<SilentPrompter*>(self);
                                   std::lock_guard lock(me->mutex_);
                                   me->owned_ = true;
                                   me->changed_.notify_all();
                               },
                               +[](GDBusConnection*, const gchar*, gpointer self) {
                                   auto* me = static_cast<SilentPrompter*>(self);
                                   std::lock_guard lock(me->mutex_);
                                   me->failed_ = true;
                                   me->changed_.notify_all();
                               },
                               this, nullptr)
                         : 0;
        if (!bus) {
            std::lock_guard lock(mutex_);
            failed_ = true;
            changed_.notify_all();
        }
        g_main_loop_run(loop_);
        for (auto* invocation : held_)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
        if (name) g_bus_unown_name(name);
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (bus) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(node);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<GDBusMethodInvocation*> held_;  // the prompter's thread only
    std::mutex mutex_;
    std::condition_variable changed_;
    bool owned_ = false;
    bool failed_ = false;
    int prompts_ = 0;
};

// A quit while an unlock prompt is open: the call waiting on it gives up at
// once, so the blocking pool that runs it can be joined, and later calls do
// not ask again.
void run_prompt_open() {
    TempDir data;
    std::shared_ptr<platform::CredentialStore> store = platform::make_secret_service_store();
    Vault vault = open_vault(store, data.path());
    ASSERT_EQ(vault.backend_label(), "keychain");
    ASSERT_TRUE(vault_put(vault, "cli-key", "sk-plain"));
    SilentPrompter prompter;
    ASSERT_TRUE(prompter.owned()) << "the prompter's name could not be taken";
    ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                          "org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
              0);

    auto runtime = std::make_unique<async::Runtime>(1, 2);
    std::promise<Result<std::optional<SecretString>>> asked;
    auto answer = asked.get_future();
    boost::asio::post(runtime->blocking_pool(), [&] { asked.set_value(vault_get(vault, "cli-key")); });
    ASSERT_TRUE(prompter.wait_for_prompt(std::chrono::seconds(10))) << "the keyring showed no prompt";
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "the prompt did not wait";

    const auto quit = std::chrono::steady_clock::now();
    vault.stop_waiting_for_user();
    runtime.reset();  // joins the blocking pool
    EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(2));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto given_up = answer.get();
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().code(), ErrorCode::VAULT_UNAVAILABLE);

    // No later call asks the user again.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(vault_get(vault, "cli-key"));
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
}

}  // namespace

TEST(SecretServiceVault, RealKeyringInPrivateSession) {
    if (std::string_view(stage()) == "no-keyring") return run_without_keyring();
    if (std::string_view(stage()) == "unlocked") return run_unlocked();
    if (std::string_view(stage()) == "prompt-open") return run_prompt_open();

    if (!program_exists("dbus-run-session"))
        GTEST_SKIP() << "no session bus can be started here: dbus-run-session is missing";
    ASSERT_TRUE(program_exists("gnome-keyring-daemon")) << "gnome-keyring is missing (scripts/install-deps.sh)";

    // Two sessions: in the first gnome-keyring is started on demand and has no
    // keyring; in the second a fresh login keyring is created and unlocked first.
    TempDir root;
    const char* filter = "SecretServiceVault.RealKeyringInPrivateSession";
    auto first = kavex::test::run_in_private_keyring_session(root.path(), filter, "no-keyring", false);
    if (!first.started) GTEST_SKIP() << "no session bus could be started:\n" << first.log;
    EXPECT_EQ(first.status, 0) << first.log;
    auto second = kavex::test::run_in_private_keyring_session(root.path(), filter, "unlocked", true);
    EXPECT_EQ(second.status, 0) << second.log;
}

TEST(SecretServiceVault, AQuitDoesNotWaitOnAnOpenUnlockPrompt) {
    if (std::string_view(stage()) == "prompt-open") return run_prompt_open();
    if (!program_exists("dbus-run-session"))
        GTEST_SKIP() << "no session bus can be started here: dbus-run-session is missing";
    ASSERT_TRUE(program_exists("gnome-keyring-daemon")) << "gnome-keyring is missing (scripts/install-deps.sh)";
    TempDir root;
    auto run = kavex::test::run_in_private_keyring_session(
        root.path(), "SecretServiceVault.AQuitDoesNotWaitOnAnOpenUnlockPrompt", "prompt-open", true);
    if (!run.started) GTEST_SKIP() << "no session bus could be started:\n" << run.log;
    EXPECT_EQ(run.status, 0) << run.log;
}

TEST(SecretServiceVault, UnreachableBusMeansTheFile) {
    TempDir dir;
    ScopedEnv no_vault_file("KAVEX_VAULT_FILE", std::nullopt);
    ScopedEnv no_display("DISPLAY", std::nullopt);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    auto store = platform::make_secret_service_store();
    auto read = read_credential(*store, kVaultService, kVaultProbeUser);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with("Couldn't access platform secure storage: "))
        << read.error().message();
    Vault vault = open_vault(std::move(store), dir.path());
    EXPECT_EQ(vault.backend_label(), "file");
    EXPECT_EQ(vault.path(), dir / "vault.json");
}
