// The vault over a real Secret Service: gnome-keyring in a private D-Bus
// session, with its own home and XDG folders, so the user's keyring is never
// touched. The test starts the session and runs itself inside it; the part
// that runs inside is chosen by KAVEX_SECRET_SERVICE_STAGE.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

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

}  // namespace

TEST(SecretServiceVault, RealKeyringInPrivateSession) {
    if (std::string_view(stage()) == "no-keyring") return run_without_keyring();
    if (std::string_view(stage()) == "unlocked") return run_unlocked();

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
