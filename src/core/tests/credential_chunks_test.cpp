#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/credential_chunks.hpp"
#include "core/digest.hpp"
#include "platform/memory_credential_store.hpp"

using namespace kavex;
using namespace kavex;
using platform::CredentialFailure;
using platform::MemoryCredentialStore;
using Op = MemoryCredentialStore::Op;

namespace {

constexpr std::string_view kService = "com.morvane.desktop";
constexpr std::string_view kHandle = "oidc-session";
const std::string kDamaged(kDamagedRecordMessage);

std::string ascii(std::size_t n, char c = 'a') { return std::string(n, c); }

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A value that is not a repetition, so chunks differ from one another.
std::string varied(std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
    return out;
}

std::string message_of(const Status& s) { return s ? "ok" : s.error().message(); }
template <class T>
std::string message_of(const Result<T>& r) {
    return r ? "ok" : r.error().message();
}

class ChunkTest : public ::testing::Test {
protected:
    MemoryCredentialStore store;

    Status put(std::string_view value) { return write_chunked_value(store, kService, kHandle, value); }
    Result<std::optional<SecretString>> get() { return read_chunked_value(store, kService, kHandle); }
    std::optional<std::string> main_entry() { return store.peek(kService, kHandle); }

    std::optional<ChunkManifest> manifest() {
        auto main = main_entry();
        if (!main) return std::nullopt;
        auto m = parse_chunk_manifest(*main);
        return m ? *m : std::nullopt;
    }
    // Chunk users of the current manifest's generation.
    std::vector<std::string> chunk_users() {
        std::vector<std::string> out;
        for (const auto& u : store.users(kService))
            if (u.starts_with(kChunkUserPrefix)) out.push_back(u);
        return out;
    }
    void fail_when(std::function<bool(const MemoryCredentialStore::Call&)> when, bool after_effect = false,
                   CredentialFailure failure = MemoryCredentialStore::windows_error(1783)) {
        store.set_fault([=](const MemoryCredentialStore::Call& c) -> std::optional<MemoryCredentialStore::Fault> {
            if (when(c)) return MemoryCredentialStore::Fault{failure, after_effect};
            return std::nullopt;
        });
    }
};

}  // namespace

TEST(CredentialChunks, StoreFailureMessages) {
    struct Row {
        CredentialFailure failure;
        const char* message;
    };
    const Row rows[] = {
        {MemoryCredentialStore::windows_error(87), "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
        {MemoryCredentialStore::windows_error(1004), "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
        {MemoryCredentialStore::windows_error(2202), "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
        {MemoryCredentialStore::windows_error(1783), "Platform secure storage failure: Windows error code 1783"},
        {MemoryCredentialStore::windows_error(1312),
         "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
        {CredentialFailure::not_decodable(), "Data is not UTF-8 encoded"},
        {CredentialFailure::too_long("user", 513), "Attribute 'user' is longer than platform limit of 513 chars"},
        {CredentialFailure::too_long("password encoded as UTF-16", 2560),
         "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
        {CredentialFailure::invalid("target", "cannot be empty"), "Attribute target is invalid: cannot be empty"},
    };
    for (const auto& row : rows) {
        KavexError e = credential_error(row.failure);
        EXPECT_EQ(e.code(), ErrorCode::VAULT_UNAVAILABLE);
        EXPECT_EQ(e.message(), row.message);
        EXPECT_TRUE(e.params().empty());
    }
}

TEST(CredentialChunks, Utf16LengthCountsOverUtf8Bytes) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("abc"), 3u);
    EXPECT_EQ(utf16_length("é"), 1u);                 // C3 A9
    EXPECT_EQ(utf16_length("中文"), 2u);              // three bytes each
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);  // outside the BMP
}

TEST(CredentialChunks, ManifestForms) {
    const std::string gen(32, 'a');
    const std::string sha(64, 'b');
    const std::string m = std::string(kChunkMarker);
    ChunkManifest expected{gen, 2, 1201, sha};

    // Not a manifest: a plain value.
    for (std::string text : {std::string(""), std::string("plain"), m.substr(0, 25), "x" + m}) {
        auto r = parse_chunk_manifest(text);
        ASSERT_TRUE(r) << text;
        EXPECT_FALSE(*r) << text;
    }
    // Object in any order, array in field order, whitespace around.
    for (std::string body : {
             R"({"generation":")" + gen + R"(","chunks":2,"bytes":1201,"sha256":")" + sha + R"("})",
             R"( {"sha256":")" + sha + R"(","bytes":1201,"generation":")" + gen + R"(","chunks":2} )",
             "\n[\"" + gen + "\",2,1201,\"" + sha + "\"]\t",
         }) {
        auto r = parse_chunk_manifest(m + body);
        ASSERT_TRUE(r) << body;
        ASSERT_TRUE(*r) << body;
        EXPECT_EQ(**r, expected);
    }
    const std::string upper_gen(32, 'A');
    EXPECT_TRUE(parse_chunk_manifest(m + "[\"" + upper_gen + "\",2,1201,\"" + sha + "\"]").value().has_value());

    // Refused: the damaged-record error.
    auto arr = [&](std::string g, std::string chunks, std::string bytes, std::string s) {
        return m + "[\"" + g + "\"," + chunks + "," + bytes + ",\"" + s + "\"]";
    };
    const std::string refused[] = {
        m,
        m + "{}",
        m + R"({"generation":")" + gen + R"(","chunks":2,"bytes":1201})",
        m + R"({"generation":")" + gen + R"(","chunks":2,"chunks":2,"bytes":1201,"sha256":")" + sha + R"("})",
        m + R"({"generation":")" + gen + R"(","chunks":2,"bytes":1201,"sha256":")" + sha + R"(","x":1})",
        m + "[\"" + gen + "\",2,1201]",
        m + "[\"" + gen + "\",2,1201,\"" + sha + "\",5]",
        arr(gen, "2", "1201", sha) + "x",
        arr(gen.substr(1), "2", "1201", sha),
        arr(gen.substr(1) + "g", "2", "1201", sha),
        arr(gen, "2", "1201", sha.substr(1)),
        arr(gen, "0", "0", sha),
        arr(gen, "4662", "4194305", sha),
        arr(gen, "3", "1201", sha),
        arr(gen, "1", "1201", sha),
        arr(gen, "-2", "1201", sha),
        arr(gen, "2.0", "1201", sha),
    };
    for (const auto& text : refused) {
        auto r = parse_chunk_manifest(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().code(), ErrorCode::VAULT_UNAVAILABLE);
        EXPECT_EQ(r.error().message(), kDamaged) << text;
    }
    EXPECT_TRUE(parse_chunk_manifest(arr(gen, "4661", "4194304", sha)).value().has_value());

    EXPECT_EQ(serialize_chunk_manifest(expected).value(),
              R"({"generation":")" + gen + R"(","chunks":2,"bytes":1201,"sha256":")" + sha + R"("})");
}

TEST_F(ChunkTest, PlainOrChunkedAtTheBoundaries) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Row {
        std::string value;
        std::uint64_t chunks;  // 0: plain
    };
    const Row rows[] = {
        {"", 0},
        {ascii(1200), 0},
        {ascii(1201), 2},
        {repeat("中", 1200), 0},
        {repeat("中", 1201), 5},
        {repeat(emoji, 600), 0},
        {repeat(emoji, 601), 3},
        {std::string(kChunkMarker), 1},
        {std::string(kChunkMarker) + "{}", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.substr(0, 40) + " (" + std::to_string(row.value.size()) + " bytes)");
        ASSERT_EQ(message_of(put(row.value)), "ok");
        EXPECT_EQ(get().value(), row.value);
        auto m = manifest();
        if (row.chunks == 0) {
            EXPECT_EQ(main_entry(), row.value);
            EXPECT_TRUE(chunk_users().empty());
        } else {
            ASSERT_TRUE(m);
            EXPECT_EQ(m->chunks, row.chunks);
            EXPECT_EQ(m->bytes, row.value.size());
            EXPECT_EQ(m->sha256, sha256_hex(row.value));
            EXPECT_EQ(chunk_users().size(), row.chunks);
        }
    }
}

TEST_F(ChunkTest, ChunkEntriesHoldBase64OfNineHundredBytes) {
    std::string value = varied(1201);
    ASSERT_TRUE(put(value));
    auto m = manifest();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->generation.size(), 32u);
    EXPECT_EQ(m->generation.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(main_entry(), std::string(kChunkMarker) + serialize_chunk_manifest(*m).value());

    EXPECT_EQ(chunk_user(kHandle, m->generation, 1),
              "__kavex_blob_v1_" + sha256_hex(kHandle) + "_" + m->generation + "_1");
    auto c0 = store.peek(kService, chunk_user(kHandle, m->generation, 0));
    auto c1 = store.peek(kService, chunk_user(kHandle, m->generation, 1));
    ASSERT_TRUE(c0 && c1);
    EXPECT_EQ(c0->size(), 1200u);
    EXPECT_EQ(c1->size(), 404u);
    EXPECT_EQ(base64_decode(*c0), value.substr(0, 900));
    EXPECT_EQ(base64_decode(*c1), value.substr(900));

    // A chunk boundary may fall inside a character; the whole still reads back.
    std::string split = ascii(899) + "中" + ascii(400);
    ASSERT_TRUE(put(split));
    EXPECT_EQ(get().value(), split);
}

TEST_F(ChunkTest, FourMebibytesIsTheLimit) {
    std::string old = "kept";
    ASSERT_TRUE(put(old));

    std::string too_big(kMaxValueBytes + 1, 'x');
    store.clear_calls();
    auto refused = put(too_big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ErrorCode::VAULT_UNAVAILABLE);
    EXPECT_EQ(refused.error().message(), "配置凭据记录超过 4 MiB，已保留原记录。");
    EXPECT_TRUE(store.calls().empty());
    EXPECT_EQ(get().value(), old);

    std::string largest = varied(kMaxValueBytes);
    ASSERT_EQ(message_of(put(largest)), "ok");
    EXPECT_EQ(manifest()->chunks, 4661u);
    EXPECT_EQ(chunk_users().size(), 4661u);
    EXPECT_EQ(get().value(), largest);
}

TEST_F(ChunkTest, RewritesLeaveOnlyTheCurrentGeneration) {
    ASSERT_TRUE(put(varied(2000)));
    auto first = manifest();
    ASSERT_TRUE(put(varied(3000)));
    auto second = manifest();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->generation, second->generation);
    auto users = chunk_users();
    ASSERT_EQ(users.size(), 4u);
    for (const auto& u : users) EXPECT_NE(u.find(second->generation), std::string::npos) << u;

    ASSERT_TRUE(put("short"));
    EXPECT_EQ(main_entry(), "short");
    EXPECT_TRUE(chunk_users().empty());
    EXPECT_EQ(store.size(), 1u);
}

TEST_F(ChunkTest, DamagedChunksAreRefused) {
    std::string value = varied(2000);
    struct Row {
        const char* what;
        std::function<void(const ChunkManifest&)> spoil;
    };
    auto chunk = [&](const ChunkManifest& m, std::uint64_t i) { return chunk_user(kHandle, m.generation, i); };
    const Row rows[] = {
        {"missing chunk", [&](const ChunkManifest& m) { store.remove(*store.open(kService, chunk(m, 1))); }},
        {"too long", [&](const ChunkManifest& m) { store.write(*store.open(kService, chunk(m, 0)), ascii(1204, 'A')); }},
        {"not base64", [&](const ChunkManifest& m) { store.write(*store.open(kService, chunk(m, 0)), ascii(1200, '*')); }},
        {"stray bits", [&](const ChunkManifest& m) {
             auto text = *store.peek(kService, chunk(m, 2));
             text[text.size() - 2] = 'B';  // "...x=" with bits the encoder leaves zero
             store.write(*store.open(kService, chunk(m, 2)), text);
         }},
        {"wrong size", [&](const ChunkManifest& m) {
             store.write(*store.open(kService, chunk(m, 0)), base64_encode(value.substr(0, 897)));
         }},
        {"other content", [&](const ChunkManifest& m) {
             store.write(*store.open(kService, chunk(m, 0)), base64_encode(ascii(900, '!')));
         }},
        {"upper-case digest", [&](const ChunkManifest& m) {
             ChunkManifest upper = m;
             for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             store.write(*store.open(kService, kHandle),
                         std::string(kChunkMarker) + serialize_chunk_manifest(upper).value());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(put(value));
        row.spoil(*manifest());
        EXPECT_EQ(message_of(get()), kDamaged);
    }

    // Assembled bytes that are not UTF-8 fail although every chunk checks out.
    std::string bad = ascii(1500) + "\xFF";
    ChunkManifest m{std::string(32, '0'), 2, bad.size(), sha256_hex(bad)};
    store.write(*store.open(kService, chunk(m, 0)), base64_encode(bad.substr(0, 900)));
    store.write(*store.open(kService, chunk(m, 1)), base64_encode(bad.substr(900)));
    store.write(*store.open(kService, kHandle), std::string(kChunkMarker) + serialize_chunk_manifest(m).value());
    EXPECT_EQ(message_of(get()), kDamaged);
}

TEST_F(ChunkTest, DamagedManifestBlocksEveryOperation) {
    const std::string broken = std::string(kChunkMarker) + "{\"generation\":";
    store.write(*store.open(kService, kHandle), broken);
    EXPECT_EQ(message_of(get()), kDamaged);
    EXPECT_EQ(message_of(put("new")), kDamaged);
    EXPECT_EQ(message_of(delete_chunked_value(store, kService, kHandle)), kDamaged);
    EXPECT_EQ(main_entry(), broken);
}

TEST_F(ChunkTest, FailedWritesKeepTheOldValue) {
    const std::string old = varied(1500);
    const std::string next = varied(2800);
    struct Row {
        const char* what;
        std::function<bool(const MemoryCredentialStore::Call&)> when;
    };
    auto is_chunk = [](const MemoryCredentialStore::Call& c) { return c.user.starts_with(kChunkUserPrefix); };
    const Row rows[] = {
        {"third chunk write", [&](const auto& c) { return c.op == Op::Write && c.user.ends_with("_2"); }},
        {"read-back", [&](const auto& c) { return c.op == Op::Read && is_chunk(c) && c.user.ends_with("_1"); }},
        {"manifest write", [&](const auto& c) { return c.op == Op::Write && c.user == kHandle; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        store.clear_fault();
        ASSERT_TRUE(put(old));
        auto before = manifest();
        fail_when(row.when);
        auto r = put(next);
        store.clear_fault();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Platform secure storage failure: Windows error code 1783");
        EXPECT_EQ(get().value(), old);
        EXPECT_EQ(manifest(), before);
        EXPECT_EQ(chunk_users().size(), 2u);  // only the old generation
    }
}

TEST_F(ChunkTest, ManifestWriteThatLandedDespiteAFailureKeepsTheNewChunks) {
    const std::string old = varied(1500);
    const std::string next = varied(2800);
    ASSERT_TRUE(put(old));
    fail_when([](const auto& c) { return c.op == Op::Write && c.user == kHandle; }, true);
    auto r = put(next);
    store.clear_fault();
    ASSERT_FALSE(r);
    EXPECT_EQ(get().value(), next);
    // The old generation's two chunks are left behind beside the new four.
    EXPECT_EQ(chunk_users().size(), 6u);
}

TEST_F(ChunkTest, Delete) {
    store.clear_calls();
    ASSERT_TRUE(delete_chunked_value(store, kService, kHandle));
    for (const auto& c : store.calls()) EXPECT_EQ(c.user, kHandle);

    ASSERT_TRUE(put(varied(2700)));
    ASSERT_TRUE(delete_chunked_value(store, kService, kHandle));
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(get().value(), std::nullopt);

    // A chunk that cannot be removed is reported, and the others still go.
    ASSERT_TRUE(put(varied(2700)));
    fail_when([](const auto& c) { return c.op == Op::Remove && c.user.ends_with("_1"); });
    auto r = delete_chunked_value(store, kService, kHandle);
    store.clear_fault();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::VAULT_UNAVAILABLE);
    EXPECT_EQ(chunk_users().size(), 1u);
    EXPECT_EQ(main_entry(), std::nullopt);
}

TEST_F(ChunkTest, HandleBeyondTheUserLimit) {
    const std::string handle(514, 'h');
    const std::string expected = "Attribute 'user' is longer than platform limit of 513 chars";
    EXPECT_EQ(message_of(read_chunked_value(store, kService, handle)), expected);
    EXPECT_EQ(message_of(write_chunked_value(store, kService, handle, "v")), expected);
    EXPECT_EQ(message_of(delete_chunked_value(store, kService, handle)), expected);
    EXPECT_EQ(message_of(write_chunked_value(store, kService, std::string(513, 'h'), varied(5000))), "ok");
}

TEST_F(ChunkTest, StoreFailuresPassThrough) {
    fail_when([](const auto& c) { return c.op == Op::Read; }, false, MemoryCredentialStore::windows_error(1312));
    const std::string expected = "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION";
    EXPECT_EQ(message_of(get()), expected);
    EXPECT_EQ(message_of(put("v")), expected);
    EXPECT_EQ(message_of(delete_chunked_value(store, kService, kHandle)), expected);
    store.clear_fault();
    store.plant_raw(kService, kHandle, "odd");
    EXPECT_EQ(message_of(get()), "Data is not UTF-8 encoded");
}
