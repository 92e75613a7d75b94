/*
 * Tests the vault's two backends, a JSON file of base64 values and a credential store replaced by
 * an in-memory one that can be made to fail. The first test shows how open_vault chooses between
 * them, from the KAVEX_VAULT_FILE variable first and otherwise from a trial read of the store. The
 * file tests share a fixture that points the variable at a temporary folder before the vault is
 * opened; they put, get and delete secrets and then inspect the file's bytes, mode, inode and
 * set-aside copies. The last test does the same against the store, including values too large for
 * one entry.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/base64.hpp"
#include "core/credential_chunks.hpp"
#include "core/tests/temp_dir.hpp"
#include "core/vault.hpp"
#include "platform/memory_credential_store.hpp"

using namespace kavex;
using namespace kavex;
using kavex::test::ScopedEnv;
using kavex::test::TempDir;
using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Op;

namespace {

std::string b64(std::string_view s) { return base64_encode(s); }

// A file replaced by a rename has another inode.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    // A missing file gives 0, so a comparison of two inodes means something only while the file
    // exists.
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> damaged_copies(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& name : kavex::test::names_in(dir))
        if (name.starts_with("vault.json.damaged-")) out.push_back(name);
    return out;
}

// The members are built in the order they are declared, and that order matters: the folder comes
// first, then the path inside it, then the variable, and the vault last, since open_vault reads
// the variable.
class FileVaultTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir / "data" / "vault.json";
    ScopedEnv env{"KAVEX_VAULT_FILE", file.string()};
    // No store is needed because the variable already picks the file, and the folder given here
    // does not decide the path.
    Vault vault = open_vault(nullptr, dir / "unused");

    // Meant for reads that should succeed; tests that expect an error call vault_get themselves
    // and look at the result.
    std::optional<SecretString> get(std::string_view handle) { return vault_get(vault, handle).value(); }
    std::optional<std::string> text() { return kavex::test::read_file(file); }
};

}  // namespace

TEST(VaultOpen, ChoosesTheBackend) {
    TempDir dir;
    struct Row {
        const char* what;
        std::optional<std::string> env;
        std::function<void(MemoryCredentialStore&)> prepare;
        const char* label;
    };
    // Builds a prepare step that makes one kind of store call fail with the given Windows code and
    // lets the others through. Both lambdas capture by value because they run after fail_op has
    // returned.
    auto fail_op = [](Op op, std::uint32_t code) {
        return [=](MemoryCredentialStore& s) {
            s.set_fault([=](const MemoryCredentialStore::Call& c) -> std::optional<MemoryCredentialStore::Fault> {
                if (c.op == op) return MemoryCredentialStore::Fault{MemoryCredentialStore::windows_error(code)};
                return std::nullopt;
            });
        };
    };
    // A store that answers "no such entry" works and is used. A failing open, a failing read or a
    // probe value that cannot be decoded sends the vault to the file instead. A variable set to an
    // empty string counts as not set.
    const Row rows[] = {
        {"no probe entry", std::nullopt, [](MemoryCredentialStore&) {}, "keychain"},
        {"empty variable", std::string(""), [](MemoryCredentialStore&) {}, "keychain"},
        {"probe entry present", std::nullopt,
         [](MemoryCredentialStore& s) { (void)s.write(*s.open(kVaultService, kVaultProbeUser), "x"); }, "keychain"},
        {"no logon session", std::nullopt, fail_op(Op::Read, 1312), "file"},
        {"store failure", std::nullopt, fail_op(Op::Read, 87), "file"},
        {"undecodable probe", std::nullopt,
         [](MemoryCredentialStore& s) { s.plant_raw(kVaultService, kVaultProbeUser, "odd"); }, "file"},
        {"entry cannot be opened", std::nullopt, fail_op(Op::Open, 87), "file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScopedEnv env("KAVEX_VAULT_FILE", row.env);
        auto store = std::make_shared<MemoryCredentialStore>();
        row.prepare(*store);
        // The prepare step may itself have written to the store, so the call list is cleared and
        // the size taken afterwards; the checks below then see only what open_vault did.
        store->clear_calls();
        std::size_t before = store->size();
        Vault vault = open_vault(store, dir.path());
        EXPECT_EQ(vault.backend_label(), row.label);
        EXPECT_EQ(vault.file_backend(), std::string_view(row.label) == "file");
        EXPECT_EQ(vault.path(), dir / "vault.json");
        EXPECT_EQ(store->size(), before);
        // Choosing a backend must leave the user's store as it was, so neither a write nor a
        // removal is allowed while probing.
        for (const auto& c : store->calls()) {
            EXPECT_NE(c.op, Op::Write);
            EXPECT_NE(c.op, Op::Remove);
        }
    }

    // The variable names the file, unchanged, and the store is not touched.
    ScopedEnv env("KAVEX_VAULT_FILE", "relative/secrets.json");
    auto store = std::make_shared<MemoryCredentialStore>();
    Vault vault = open_vault(store, dir.path());
    EXPECT_EQ(vault.backend_label(), "file");
    EXPECT_EQ(vault.path(), std::filesystem::path("relative/secrets.json"));
    EXPECT_TRUE(store->calls().empty());
}

TEST_F(FileVaultTest, ByteExactFileInHandleOrder) {
    EXPECT_EQ(get("cli-key"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));

    // Deleting an unknown handle succeeds and creates the file as an empty object, whereas the
    // read before it created nothing.
    ASSERT_TRUE(vault_delete(vault, "nothing"));
    EXPECT_EQ(text(), "{}");

    // The handles are put in an order other than the sorted one. In the file they follow byte
    // order, so the capital of "Zeta" comes before the small letters of "cli-key" and
    // "oidc-session".
    ASSERT_TRUE(vault_put(vault, "oidc-session", "{\"token\":\"t\"}"));
    ASSERT_TRUE(vault_put(vault, "Zeta", "中文 ✓"));
    ASSERT_TRUE(vault_put(vault, "cli-key", ""));
    ASSERT_TRUE(vault_put(vault, "cli-key", "sk-123"));
    EXPECT_EQ(text(), "{\n  \"Zeta\": \"" + b64("中文 ✓") + "\",\n  \"cli-key\": \"c2stMTIz\",\n  \"oidc-session\": \"" +
                          b64("{\"token\":\"t\"}") + "\"\n}");
    EXPECT_EQ(kavex::test::mode_of(file), 0600u);
    EXPECT_EQ(kavex::test::mode_of(file.parent_path()), 0700u);

    EXPECT_EQ(get("Zeta"), "中文 ✓");
    EXPECT_EQ(get("cli-key"), "sk-123");
    ASSERT_TRUE(vault_put(vault, "empty", ""));
    // An empty secret is still an entry, distinct from the nullopt a missing handle gives.
    EXPECT_EQ(get("empty"), "");

    ASSERT_TRUE(vault_delete(vault, "cli-key"));
    ASSERT_TRUE(vault_delete(vault, "Zeta"));
    ASSERT_TRUE(vault_delete(vault, "oidc-session"));
    ASSERT_TRUE(vault_delete(vault, "empty"));
    EXPECT_EQ(text(), "{}");
    EXPECT_TRUE(damaged_copies(file.parent_path()).empty());
}

TEST_F(FileVaultTest, ReadingKeepsWhatIsSound) {
    struct Row {
        std::string file;
        std::map<std::string, std::string> secrets;
        bool complete;
    };
    // Damage has two levels. A bad member is left out and its sound neighbours stay, while text
    // that is not one JSON object as a whole yields no secrets; both clear the complete flag. Of
    // two equal names the last wins. "YR==" is refused because "a" encodes to "YQ==", and R sets a
    // low bit that belongs to no byte.
    const Row rows[] = {
        {"{}", {}, true},
        {" \t\r\n{\"a\":\"" + b64("1") + "\"}\n ", {{"a", "1"}}, true},
        {"{\"a\":\"" + b64("1") + "\",\"a\":\"" + b64("2") + "\"}", {{"a", "2"}}, true},
        {"{\"a\":1}", {}, false},
        {"{\"a\":\"" + b64("1") + "\",\"b\":\"not base64!\",\"c\":\"" + b64("3") + "\"}", {{"a", "1"}, {"c", "3"}}, false},
        {"{\"a\":\"YQ\",\"b\":\"" + b64("2") + "\"}", {{"b", "2"}}, false},    // padding missing
        {"{\"a\":\"YR==\",\"b\":\"" + b64("2") + "\"}", {{"b", "2"}}, false},  // stray bits
        {"{\"a\":\"" + b64("\xFF") + "\",\"b\":\"" + b64("2") + "\"}", {{"b", "2"}}, false},
        {"{\"a\":\"" + b64("1") + "\"} x", {}, false},
        {"[]", {}, false},
        {"\xEF\xBB\xBF{}", {}, false},
        {"", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        VaultFileContent content = parse_vault_file(row.file);
        std::map<std::string, std::string> secrets;
        for (const auto& [handle, secret] : content.secrets) secrets.emplace(handle, secret.str());
        EXPECT_EQ(secrets, row.secrets);
        EXPECT_EQ(content.complete, row.complete);
        kavex::test::write_file(file, row.file);
        // An entry is read alone, yet only from a file that reads as a whole.
        for (const char* handle : {"a", "b", "c"}) {
            const auto it = row.secrets.find(handle);
            EXPECT_EQ(get(handle), it == row.secrets.end() ? std::nullopt : std::optional<SecretString>(it->second))
                << handle;
        }
    }
    EXPECT_EQ(vault_file_text({}), "{}");
}

TEST_F(FileVaultTest, PuttingWhatAnEntryHoldsLeavesTheFile) {
    ASSERT_TRUE(vault_put(vault, "a", "1"));
    ASSERT_TRUE(vault_put(vault, "b", "2"));
    const auto written = std::filesystem::last_write_time(file);
    // The inode is compared as well as the time, since a quick rewrite could leave the same
    // timestamp on a coarse clock.
    const auto inode = inode_of(file);
    ASSERT_TRUE(vault_put(vault, "b", "2"));
    EXPECT_EQ(inode_of(file), inode);  // not replaced
    EXPECT_EQ(std::filesystem::last_write_time(file), written);

    ASSERT_TRUE(vault_put(vault, "b", "3"));
    EXPECT_EQ(get("b"), "3");
    EXPECT_NE(inode_of(file), inode);

    // Beside a member that is not sound the file stays too, until a change
    // rewrites it and sets the bytes aside.
    kavex::test::write_file(file, "{\"a\":\"" + b64("1") + "\",\"b\":\"YQ\"}");
    ASSERT_TRUE(vault_put(vault, "a", "1"));
    EXPECT_EQ(get("a"), "1");
    EXPECT_TRUE(damaged_copies(file.parent_path()).empty());
    // This counts as a change although the file already says "YQ" for b: without its padding that
    // member was not sound, so b held nothing. The rewrite gives the padded form and sets the old
    // bytes aside.
    ASSERT_TRUE(vault_put(vault, "b", "a"));
    EXPECT_EQ(text(), "{\n  \"a\": \"" + b64("1") + "\",\n  \"b\": \"YQ==\"\n}");
    EXPECT_EQ(damaged_copies(file.parent_path()).size(), 1u);
}

TEST_F(FileVaultTest, UnreadableFileIsKeptAsideBeforeARewrite) {
    // The object is not closed, so the whole text is unreadable even though its first member looks
    // intact.
    const std::string original = "{\"oidc-session\":\"" + b64("keep me") + "\",\"bad\":12";
    kavex::test::write_file(file, original);
    EXPECT_EQ(get("oidc-session"), std::nullopt);  // read as empty, without an error
    EXPECT_TRUE(damaged_copies(file.parent_path()).empty());

    ASSERT_TRUE(vault_put(vault, "new", "v"));
    auto copies = damaged_copies(file.parent_path());
    ASSERT_EQ(copies.size(), 1u);
    // The copy must match byte for byte, because the rewritten file holds only the new entry and
    // the old session can be recovered from nowhere else. It holds secrets too, hence the same
    // 0600 mode.
    EXPECT_EQ(kavex::test::read_file(file.parent_path() / copies[0]), original);
    EXPECT_EQ(kavex::test::mode_of(file.parent_path() / copies[0]), 0600u);
    EXPECT_EQ(text(), "{\n  \"new\": \"dg==\"\n}");

    // Now sound: no further copies.
    ASSERT_TRUE(vault_put(vault, "other", "w"));
    EXPECT_EQ(damaged_copies(file.parent_path()).size(), 1u);

    // A member that was left out is kept aside as well, and a second copy gets its own name.
    const std::string partly = "{\"a\":\"" + b64("1") + "\",\"b\":\"%%%%\"}";
    kavex::test::write_file(file, partly);
    // Removing "a" forces a rewrite, and "b" was already left out on reading, so the file ends as
    // "{}" while the copy keeps both.
    ASSERT_TRUE(vault_delete(vault, "a"));
    copies = damaged_copies(file.parent_path());
    ASSERT_EQ(copies.size(), 2u);
    bool found = false;
    // Both copies are searched, so the test does not depend on which name sorts first.
    for (const auto& c : copies) found |= kavex::test::read_file(file.parent_path() / c) == partly;
    EXPECT_TRUE(found);
    EXPECT_EQ(text(), "{}");

    // A blank file holds nothing worth keeping.
    kavex::test::write_file(file, "\n");
    ASSERT_TRUE(vault_put(vault, "x", "y"));
    EXPECT_EQ(damaged_copies(file.parent_path()).size(), 2u);
}

TEST_F(FileVaultTest, ReadFailuresAreErrors) {
    // A folder at this path makes the read fail in a way that is not "file missing". Treating that
    // as an empty vault would let a put go on to write, so both calls must report IO and leave the
    // folder in place.
    std::filesystem::create_directories(file);  // a folder where the file should be
    auto got = vault_get(vault, "a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), ErrorCode::IO);
    auto put = vault_put(vault, "a", "b");
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().code(), ErrorCode::IO);
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(FileVaultTest, TextThatIsNotUtf8IsRefused) {
    // A bad handle and a bad value are both refused before anything is written, as the missing
    // file at the end shows.
    EXPECT_EQ(vault_put(vault, "bad\xFF", "v").error().code(), ErrorCode::INTERNAL);
    EXPECT_EQ(vault_put(vault, "h", "bad\xFF").error().code(), ErrorCode::INTERNAL);
    EXPECT_EQ(vault_get(vault, "bad\xC0").error().code(), ErrorCode::INTERNAL);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(FileVaultTest, OperationsDoNotInterleave) {
    // Without the vault's lock, parallel load-change-save cycles lose each other's members.
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes its own handles, "h0-0" to "h3-9" in all, so a missing one can
            // only mean that a write was lost, not that two threads chose the same name.
            for (int i = 0; i < kEach; ++i)
                ASSERT_TRUE(vault_put(vault, "h" + std::to_string(t) + "-" + std::to_string(i), std::to_string(i)));
        });
    for (auto& th : threads) th.join();
    auto content = parse_vault_file(text().value_or(""));
    // Four threads with ten puts each must leave 40 members.
    EXPECT_EQ(content.secrets.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(VaultKeychain, ValuesLiveInTheStore) {
    TempDir dir;
    // The variable is unset for this test, since a value from the surrounding environment would
    // select the file backend.
    ScopedEnv env("KAVEX_VAULT_FILE", std::nullopt);
    auto store = std::make_shared<MemoryCredentialStore>();
    Vault vault = open_vault(store, dir.path());
    ASSERT_EQ(vault.backend_label(), "keychain");

    // At 10,000 bytes the value is split over several entries. The entry under its own handle then
    // starts with the chunk marker, while the short "cli-key" is stored as plain text.
    std::string big(10'000, 'k');
    ASSERT_TRUE(vault_put(vault, "official-accounts-v1", big));
    ASSERT_TRUE(vault_put(vault, "cli-key", "sk-1"));
    EXPECT_EQ(vault_get(vault, "official-accounts-v1").value(), big);
    EXPECT_EQ(vault_get(vault, "cli-key").value(), "sk-1");
    EXPECT_EQ(store->peek(kVaultService, "cli-key"), "sk-1");
    EXPECT_TRUE(store->peek(kVaultService, "official-accounts-v1")->starts_with(kChunkMarker));

    ASSERT_TRUE(vault_delete(vault, "official-accounts-v1"));
    ASSERT_TRUE(vault_delete(vault, "never-written"));
    // Only "cli-key" is left, which shows that deleting the large value removed its pieces as well
    // as its main entry.
    EXPECT_EQ(store->users(kVaultService), std::vector<std::string>{"cli-key"});
    EXPECT_FALSE(std::filesystem::exists(dir / "vault.json"));

    // The store's failures pass through unchanged.
    store->set_fault([](const MemoryCredentialStore::Call&) -> std::optional<MemoryCredentialStore::Fault> {
        return MemoryCredentialStore::Fault{MemoryCredentialStore::windows_error(1312)};
    });
    auto r = vault_get(vault, "cli-key");
    ASSERT_FALSE(r);
    // The whole error is compared, so the vault may neither reword the message nor fall back to
    // the file once the store has been chosen.
    EXPECT_EQ(r.error(), KavexError(ErrorCode::VAULT_UNAVAILABLE,
                                    "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"));
}
