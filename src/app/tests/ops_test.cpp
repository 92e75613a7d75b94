#include <gtest/gtest.h>

#include "app/ops.hpp"
#include "core/json/reader.hpp"

using namespace kavex;
using namespace kavex::app;

TEST(AppOps, ParseReadyPrefixedInt) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"ready:-12", -12}, {"42", 42}, {"+7", 7}, {"ready:", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
        {"12a", std::nullopt}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
        {"ready:ready:1", std::nullopt},
    };
    for (auto [text, want] : cases) EXPECT_EQ(parse_ready_prefixed_int(text), want) << text;
}

TEST(AppOps, ParseSignedIntegerValue) {
    auto v = [](const char* t) { return json::parse_json_value(t).value(); };
    EXPECT_EQ(parse_signed_integer_value(v("\"+15\"")), 15u);
    EXPECT_EQ(parse_signed_integer_value(v("15")), 15u);
    EXPECT_EQ(parse_signed_integer_value(v("\"-15\"")), std::nullopt);
    EXPECT_EQ(parse_signed_integer_value(v("-15")), std::nullopt);
    EXPECT_EQ(parse_signed_integer_value(v("\"\"")), std::nullopt);
    EXPECT_EQ(parse_signed_integer_value(v("\"18446744073709551616\"")), std::nullopt);
}

TEST(AppOps, SmallComparisons) {
    EXPECT_TRUE(is_html_content_type("text/html; charset=utf-8"));
    EXPECT_FALSE(is_html_content_type("TEXT/HTML"));
    EXPECT_TRUE(ascii_eq_ignore_case("Application/JSON", "application/json"));
    EXPECT_FALSE(ascii_eq_ignore_case("ab", "abc"));
    EXPECT_EQ(non_empty_trimmed(std::string(" \u3000 ")), std::nullopt);
    EXPECT_EQ(non_empty_trimmed(std::string(" x ")), std::string(" x "));
    EXPECT_EQ(local_provider_id_if(true), "kavex_local");
    EXPECT_EQ(models_catalog_text(true, {"a", "b"}), R"({"models":["a","b"]})");
    EXPECT_EQ(models_catalog_text(false, {"a"}), std::nullopt);
    EXPECT_TRUE(paths_differ(std::nullopt, "/a"));
    EXPECT_FALSE(paths_differ(std::filesystem::path("/a//b"), "/a/b"));
    EXPECT_FALSE(paths_differ(std::filesystem::path("/a/./b"), "/a/b"));
    EXPECT_FALSE(paths_differ(std::filesystem::path("/a/b/"), "/a/b"));
    EXPECT_TRUE(paths_differ(std::filesystem::path("/a/../b"), "/b"));
    EXPECT_FALSE(stored_value_differs(std::nullopt, std::nullopt));
    EXPECT_TRUE(stored_value_differs(std::nullopt, std::string("x")));
    EXPECT_EQ(utf8_string_from_bytes("\xff", msg::codex_auth_encoding).error().message(), "Codex 登录文件编码无效。");
}

TEST(AppOps, LookupStringKeyCopiesTheCachedKey) {
    KeyCacheMap map;
    map.emplace("handle-1", SecretString("sk-one"));
    auto found = lookup_string_key(map, "handle-1");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, "sk-one");
    EXPECT_EQ(map.at("handle-1"), "sk-one");  // the cache keeps its own copy
    EXPECT_FALSE(lookup_string_key(map, "handle-2"));
    EXPECT_FALSE(lookup_string_key(map, ""));
}

TEST(AppOps, CredentialRefDiffersOnIdentityOnly) {
    const settings::CredentialRef base{"user", "https://id.example", "sub-1", 7, "handle"};
    auto with = [&](auto change) {
        auto r = base;
        change(r);
        return std::optional<settings::CredentialRef>(r);
    };
    using R = settings::CredentialRef;
    struct Case {
        std::optional<R> a, b;
        bool differs;
        const char* what;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, "both absent"},
        {base, std::nullopt, true, "second absent"},
        {std::nullopt, base, true, "first absent"},
        {base, with([](R& r) { r.id = 8; r.local_handle.reset(); }), false, "id and handle are not identity"},
        {base, with([](R& r) { r.source = "cli"; }), true, "source"},
        {base, with([](R& r) { r.issuer += "/"; }), true, "issuer"},
        {base, with([](R& r) { r.subject = "SUB-1"; }), true, "subject, case counts"},
    };
    for (const auto& c : cases) EXPECT_EQ(credential_ref_differs(c.a, c.b), c.differs) << c.what;
}

TEST(AppOps, SmallValueShapes) {
    auto v = [](const char* t) { return json::parse_json_value(t).value(); };
    EXPECT_TRUE(is_local_provider_tag(v(R"("local_provider")")));
    EXPECT_FALSE(is_local_provider_tag(v(R"("Local_Provider")")));
    EXPECT_FALSE(is_local_provider_tag(v(R"(["local_provider"])")));
    EXPECT_TRUE(find_stack_value("stack"));
    EXPECT_FALSE(find_stack_value("Stack"));
    EXPECT_EQ(or_box_value(v("[1,2]"), v("3")), v("[1,2]"));
    EXPECT_EQ(or_box_value(std::nullopt, v(R"({"a":1})")), v(R"([{"a":1}])"));
    EXPECT_EQ(hash_optional_text(std::string()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash_optional_text(std::nullopt), std::nullopt);

    // Release notes are cut by characters, never inside one.
    std::string notes;
    for (int i = 0; i < 6001; ++i) notes += "说";
    EXPECT_EQ(take_release_notes(notes).size(), 6000u * 3);
    EXPECT_EQ(take_release_notes("short"), "short");
}
