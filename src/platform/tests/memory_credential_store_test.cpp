/*
 * Checks the UTF-8 and UTF-16 conversions and the in-memory credential store that applies the
 * Windows size limits. Store tests open an entry first and pass it to read, write and remove. To
 * see or set up what the entry calls would hide, they go around them: peek looks at the stored
 * secret, plant_raw puts bytes in unchecked, and set_fault makes chosen calls fail. Results are
 * expected values, so a failure is compared as a CredentialFailure.
 */
#include <gtest/gtest.h>

#include "platform/memory_credential_store.hpp"
#include "platform/text_units.hpp"

using namespace kavex::platform;

namespace kavex::platform {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of CredentialFailure.
void PrintTo(const CredentialFailure& f, std::ostream* os) {
    *os << "{kind " << static_cast<int>(f.kind) << ", detail \"" << f.detail << "\", attribute \"" << f.attribute
        << "\", limit " << f.limit << "}";
}
}  // namespace kavex::platform

namespace {

constexpr std::string_view kService = "com.morvane.desktop";

// A failed open is recorded without ending the test; the caller then goes on with an empty entry.
CredentialEntry open_ok(MemoryCredentialStore& store, std::string_view user) {
    auto entry = store.open(kService, user);
    EXPECT_TRUE(entry.has_value());
    return entry.value_or(CredentialEntry{});
}

}  // namespace

TEST(TextUnits, ConvertsBothWaysAndRefusesMalformedInput) {
    // The explicit length 3 keeps the NUL inside the string; a plain literal would end at "a".
    const std::string samples[] = {"", "plain", "é中", "\xF0\x9F\x98\x80x", std::string("a\0b", 3)};
    for (const auto& s : samples) {
        auto u16 = utf8_to_utf16(s);
        ASSERT_TRUE(u16) << s;
        EXPECT_EQ(utf16_to_utf8(*u16), s);
    }
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80")->size(), 2u);
    // In order: an overlong NUL, an encoded surrogate, a code point above U+10FFFF, a cut-off
    // three-byte sequence, a lone continuation byte and a byte that UTF-8 never uses.
    for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80", "\xFF"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
        EXPECT_FALSE(utf8_to_utf16(bad)) << bad;
    }
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xD800))));
    EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xDC00))));
}

TEST(MemoryCredentialStore, ReadWriteRemove) {
    MemoryCredentialStore store;
    auto entry = open_ok(store, "cli-key");
    // Two layers: the read succeeded, and what it found is no entry. An empty secret, written
    // below, is a value of its own.
    EXPECT_EQ(store.read(entry).value(), std::nullopt);
    ASSERT_TRUE(store.write(entry, "secret 中文"));
    EXPECT_EQ(store.read(entry).value(), "secret 中文");
    ASSERT_TRUE(store.write(entry, ""));
    EXPECT_EQ(store.read(entry).value(), "");
    EXPECT_EQ(store.remove(entry).value(), true);
    EXPECT_EQ(store.remove(entry).value(), false);
    EXPECT_EQ(store.size(), 0u);
}

TEST(MemoryCredentialStore, EnforcesWindowsBounds) {
    MemoryCredentialStore store;
    EXPECT_TRUE(store.open(kService, std::string(513, 'u')));
    EXPECT_EQ(store.open(kService, std::string(514, 'u')).error(), CredentialFailure::too_long("user", 513));
    // The target name is user "." service.
    EXPECT_TRUE(store.open(std::string(32765, 's'), "u").has_value());
    // 32,765 + 1 for the dot + 1 for "u" makes exactly 32,767; a second "u" goes one over.
    EXPECT_EQ(store.open(std::string(32765, 's'), "uu").error(), CredentialFailure::too_long("target", 32767));

    auto entry = open_ok(store, "big");
    // 1,280 UTF-16 units are 2,560 bytes: the most one entry holds.
    EXPECT_TRUE(store.write(entry, std::string(1280, 'a')));
    EXPECT_EQ(store.write(entry, std::string(1281, 'a')).error(),
              CredentialFailure::too_long("password encoded as UTF-16", 2560));
    // Each emoji is a surrogate pair of 4 bytes, so 640 of them fill the 2,560 bytes.
    std::string emoji;
    for (int i = 0; i < 640; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_TRUE(store.write(entry, emoji));
    EXPECT_FALSE(store.write(entry, emoji + "a"));
    // The refused write left the earlier secret in place.
    EXPECT_EQ(store.peek(kService, "big"), emoji);
}

TEST(MemoryCredentialStore, UndecodableSecretsFailToRead) {
    MemoryCredentialStore store;
    auto entry = open_ok(store, "raw");
    // Three bytes are not a whole number of UTF-16 units.
    store.plant_raw(kService, "raw", std::string("a\0b", 3));
    EXPECT_EQ(store.read(entry).error().kind, CredentialFailureKind::NotDecodable);
    // Read as little-endian this is 0xD800, a high surrogate without its partner.
    store.plant_raw(kService, "raw", std::string("\x00\xD8", 2));
    EXPECT_EQ(store.read(entry).error().kind, CredentialFailureKind::NotDecodable);
}

TEST(MemoryCredentialStore, FaultsBeforeAndAfterTheEffect) {
    MemoryCredentialStore store;
    auto entry = open_ok(store, "x");
    store.set_fault([](const MemoryCredentialStore::Call& c) -> std::optional<MemoryCredentialStore::Fault> {
        if (c.op == MemoryCredentialStore::Op::Write) return MemoryCredentialStore::Fault{
            MemoryCredentialStore::windows_error(1312), false};
        return std::nullopt;
    });
    auto failed = store.write(entry, "v");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CredentialFailure::no_access("Windows ERROR_NO_SUCH_LOGON_SESSION"));
    EXPECT_EQ(store.size(), 0u);

    store.set_fault([](const MemoryCredentialStore::Call&) -> std::optional<MemoryCredentialStore::Fault> {
        // With true the write takes effect and still reports the error, so a caller cannot
        // conclude from a failure that nothing was stored.
        return MemoryCredentialStore::Fault{MemoryCredentialStore::windows_error(5), true};
    });
    EXPECT_EQ(store.write(entry, "landed").error(), CredentialFailure::store_failure("Windows error code 5"));
    EXPECT_EQ(store.peek(kService, "x"), "landed");
    store.clear_fault();
    EXPECT_EQ(store.calls().size(), 3u);  // open, write, write
    EXPECT_EQ(store.calls()[1].op, MemoryCredentialStore::Op::Write);
}
