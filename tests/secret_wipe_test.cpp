// Secrets leave no copy in freed memory: the access token on its way out (the
// Bearer header), a revealed key and a minted key on their way in (the reply,
// the envelope decoding, the records), a key sent to a relay line, and a
// resource backup's password and provider keys through its encryption, its
// decryption and a restore into the vault. This
// program replaces the global operator new and delete, and while it watches,
// every block given back is searched for the token and for any text shaped
// like one of the fake platform's keys. The fake platform runs as a program
// of its own, so only this process's copies are counted. (Buffers of libcurl
// and OpenSSL, which use malloc, are theirs and not seen here.)
#define BOOST_PROCESS_USE_STD_FS
#include <gtest/gtest.h>

#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/process.hpp>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include "api/account.hpp"
#include "api/relay.hpp"
#include "api/user_keys.hpp"
#include "backup/envelope.hpp"
#include "backup/restore.hpp"
#include "core/json/reader.hpp"
#include "support/build_tree.hpp"

namespace {

// The token, in static memory so that the test's own copies are not counted.
constexpr char kToken[] = "tok-wipe-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";
std::atomic<bool> watching{false};
std::atomic<int> found{0};
thread_local bool in_hook = false;

bool key_shaped(const char* at, std::size_t left) {
    if (left < 3 + 48 || std::memcmp(at, "sk-", 3) != 0) return false;
    for (std::size_t i = 3; i < 3 + 48; ++i)
        if (!std::isalnum(static_cast<unsigned char>(at[i]))) return false;
    return true;
}

bool holds_secret(const char* block, std::size_t n) {
    if (memmem(block, n, kToken, sizeof kToken - 1)) return true;
    const char* at = block;
    while (const void* hit = memmem(at, n - static_cast<std::size_t>(at - block), "sk-", 3)) {
        at = static_cast<const char*>(hit);
        if (key_shaped(at, n - static_cast<std::size_t>(at - block))) return true;
        ++at;
    }
    return false;
}

void check_freed(void* p, std::size_t n) {
    if (!p || in_hook || !watching.load(std::memory_order_relaxed)) return;
    in_hook = true;
    if (holds_secret(static_cast<const char*>(p), n) && found.fetch_add(1) < 4) {
        // Where it was freed, for whoever mends it.
        void* frames[24];
        int depth = backtrace(frames, 24);
        static constexpr char kSay[] = "--- a freed block still held a secret, freed at:\n";
        (void)!write(2, kSay, sizeof kSay - 1);
        backtrace_symbols_fd(frames, depth, 2);
    }
    in_hook = false;
}

void* allocate(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t n, std::align_val_t align) {
    void* p = nullptr;
    if (posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(align)), n ? n : 1) != 0)
        throw std::bad_alloc();
    return p;
}

void release(void* p, std::size_t n) noexcept {
    if (!p) return;
    check_freed(p, n);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { release(p, p ? malloc_usable_size(p) : 0); }
void operator delete[](void* p) noexcept { release(p, p ? malloc_usable_size(p) : 0); }
void operator delete(void* p, std::size_t n) noexcept { release(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { release(p, n); }
void operator delete(void* p, std::align_val_t) noexcept { release(p, p ? malloc_usable_size(p) : 0); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p, p ? malloc_usable_size(p) : 0); }
void operator delete(void* p, std::size_t n, std::align_val_t) noexcept { release(p, n); }
void operator delete[](void* p, std::size_t n, std::align_val_t) noexcept { release(p, n); }

namespace bp = boost::process;
using namespace kavex;

TEST(SecretWipe, TokenAndKeysLeaveNoCopyInFreedMemory) {
    bp::ipstream out;
    bp::opstream in;
    bp::child server(kavex::test::built(KAVEX_FAKE_PLATFORM_SERVER), "--token", kToken, "--stop-on-stdin-eof",
                     bp::std_out > out, bp::std_in < in);
    std::string line;
    ASSERT_TRUE(std::getline(out, line));
    auto ready = json::parse_json_value(line).value();

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto run = [&io](auto task) { return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get(); };
    http::Network network;
    network.executor = io.get_executor();
    network.system_proxy_allowed = false;
    auto client = api::new_api_client(network, ready["platform"].as_str(), ready["relay"].as_str()).value();
    const SecretString token{std::string_view(kToken)};
    auto page = run(api::list_user_keys_page(client, token, 1, 10));
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_FALSE(page->items.empty());
    const std::int64_t id = page->items.front().id;

    // A first round sets up what is kept for later requests (connections,
    // handles); the second is watched.
    for (int round = 0; round < 2; ++round) {
        watching = round == 1;
        auto quota = run(api::fetch_quota(client, token));
        ASSERT_TRUE(quota) << quota.error().display();
        {
            auto revealed = run(api::reveal_user_key_request(client, token, id));
            ASSERT_TRUE(revealed) << revealed.error().display();
            EXPECT_TRUE(revealed->view().starts_with("sk-"));
            // A revealed key checked against the relay line.
            auto models = run(api::fetch_relay_model_list(client, *revealed));
            EXPECT_TRUE(models || models.error().code() != ErrorCode::INTERNAL);
        }
        {
            auto minted = run(api::mint_cli_key(client, token, "laptop", std::nullopt));
            ASSERT_TRUE(minted) << minted.error().display();
            ASSERT_TRUE(minted->key);
            auto listed = run(api::list_cli_keys(client, token));
            ASSERT_TRUE(listed) << listed.error().display();
        }
        watching = false;
    }
    EXPECT_EQ(found.load(), 0) << "freed blocks still held the token or a key (their stacks are on standard error)";

    guard.reset();
    runner.join();
    in.close();
    in.pipe().close();
    server.wait();
}

TEST(SecretWipe, ABackupsPasswordAndKeysLeaveNoCopyInFreedMemory) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "kavex-wipe-XXXXXX").string();
    const fs::path root = ::mkdtemp(tmpl.data());
    const std::string key = "sk-" + std::string(48, 'K');
    backup::Archive archive;
    archive.created_at = "2026-12-15T16:20:05+00:00";
    settings::LocalProvider profile;
    profile.id = "p1";
    profile.agent = "codex";
    profile.name = "Relay";
    profile.base_url = "https://relay.example/v1";
    profile.model = "gpt-5";
    profile.platform = settings::PlatformBinding{};
    archive.providers["p1"] = backup::BackupProvider{profile, SecretString(key)};
    for (const auto& [path, text] : {std::pair{"mcp/servers.json", R"({"servers":{}})"},
                                     {"prompt-library/prompts.json", R"({"prompts":{}})"},
                                     {"project-library/projects.json", R"({"projects":{}})"}})
        archive.stores[path] = json::parse_json_value(text).value();
    const Vault vault(root / "vault.json", nullptr);
    const fs::path data = root / "data";
    fs::create_directories(data);

    watching = true;
    {
        auto sealed = backup::encrypt_backup(archive, kToken);
        ASSERT_TRUE(sealed) << sealed.error().display();
        std::ofstream(root / "b.kavex-backup") << *sealed;
        auto opened = backup::open_backup_file(root / "b.kavex-backup", kToken);
        ASSERT_TRUE(opened) << opened.error().display();
        settings::Settings current;
        auto preview = backup::preview_opened_backup(data, current, *opened);
        ASSERT_TRUE(preview) << preview.error().display();
        auto restored = backup::restore_opened_backup(data, current, vault, *opened, preview->token);
        ASSERT_TRUE(restored) << restored.error().display();
        EXPECT_EQ(restored->added, 1u);
    }
    watching = false;
    EXPECT_EQ(found.load(), 0) << "freed blocks still held the password or a key (their stacks are on standard error)";
    fs::remove_all(root);
}
