/*
 * Checks how a request path becomes an asset response, from path decoding and key lookup through
 * decompression to the media type and content security policy. The fixture tests run requests
 * through one small in-memory asset table and compare key, type, body and policy. The remaining
 * tests call the store, the decompressor and the text helpers directly, with damaged, truncated
 * and malformed input.
 */
#include <gtest/gtest.h>

#include "fixture_assets.hpp"
#include "shell/app_config.hpp"
#include "shell/asset_serving.hpp"

using namespace kavex::shell;
using kavex::utf8_lossy;
using kavex::shell::testing::FixtureAssets;

namespace {

const std::string kIndex =
    "<!doctype html>\n<html lang=\"zh-CN\"><head><script>inline()</script>"
    "<script type=\"module\" crossorigin src=\"/assets/index-A.js\"></script></head>"
    "<body><div id=\"root\"></div></body></html>\n";
// These eight bytes are the PNG signature; the media type test shows that they decide the type
// even under a .txt name.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

// Member order matters: the store is built from the fixture's table, so the fixture must be
// declared first, and it is then also destroyed last.
class AssetServing : public ::testing::Test {
protected:
    FixtureAssets fixture{{
                              {"/index.html", kIndex},
                              {"/assets/index-A.js", "console.log(1)"},
                              {"/assets/index-A.css", "body{}"},
                              {"/kavex-mark.png", kPng},
                              {"/brands/claude.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
                              {"/brands/SOURCES.md", "# marks\n"},
                              {"/brands/veskapi/NotoSansSC-OFL.txt", "licence"},
                              {"/docs/index.html", "<html><body>docs</body></html>"},
                              {"/about.html", "<!DOCTYPE html><p>about</p>"},
                          },
                          {"'sha256-main'", "'sha256-sessions'"},
                          {"'sha256-inline'"}};
    AssetStore store{fixture.table()};
    // The settings are held by value, so they outlive the temporary context, which needs no assets
    // to supply them.
    SecurityConfig security = build_application_context(AssetTable{})->config.security;

    // A missing response is recorded as a failure, then replaced by an empty one so that the
    // caller's comparisons still run.
    AssetResponse get(std::string_view path) {
        auto r = resolve_asset_request(store, security, path);
        EXPECT_TRUE(r.has_value()) << path;
        return r.value_or(AssetResponse{});
    }
};

}  // namespace

TEST_F(AssetServing, ResolvesPathsToKeysWithFallbacks) {
    struct Case {
        const char* path;
        const char* key;
        const char* media_type;
    };
    // Escapes and backslashes are normalised before lookup, so /brands%2Fclaude.svg finds
    // /brands/claude.svg. A path with no exact key can match with .html or /index.html added, as
    // /about and /docs do, before the start page answers. Keys are case-sensitive: /Index.html
    // matches nothing and gets the start page by fallback.
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/index%2Ehtml", "/index.html", "text/html"},
        {"/tools", "/index.html", "text/html"},
        {"/keys/legacy", "/index.html", "text/html"},
        // A script the table lacks answers the start page, recognised as HTML.
        {"/assets/missing.js", "/index.html", "text/html"},
        {"/assets/index-A.js", "/assets/index-A.js", "text/javascript"},
        {"/assets/index-A.css", "/assets/index-A.css", "text/css"},
        {"/kavex-mark.png", "/kavex-mark.png", "image/png"},
        {"/brands/claude.svg", "/brands/claude.svg", "image/svg+xml"},
        {"/brands\\claude.svg", "/brands/claude.svg", "image/svg+xml"},
        {"/brands%2Fclaude.svg", "/brands/claude.svg", "image/svg+xml"},
        {"/brands/SOURCES.md", "/brands/SOURCES.md", "text/html"},
        {"/brands/veskapi/NotoSansSC-OFL.txt", "/brands/veskapi/NotoSansSC-OFL.txt", "text/plain"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        // ".." is never resolved: it names no key, so the start page answers.
        {"/brands/../kavex-mark.png", "/index.html", "text/html"},
        {"/%2E%2E/%2E%2E/etc/passwd", "/index.html", "text/html"},
        {"/%E4%B8%AD%FF", "/index.html", "text/html"},
        {"/Index.html", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto r = get(c.path);
        EXPECT_EQ(r.key, c.key) << c.path;
        EXPECT_EQ(r.media_type, c.media_type) << c.path;
    }
}

TEST_F(AssetServing, OnlyPagesCarryThePolicyWithTheScriptHashes) {
    // Within script-src the order is configured sources, global hashes, then page hashes, and the
    // comparison is on the exact string.
    const std::string want =
        "default-src 'self'; script-src 'self' 'sha256-main' 'sha256-sessions' 'sha256-inline'; "
        "style-src 'self' 'unsafe-inline'; img-src 'self' data: kavex-asset:; "
        "connect-src 'self' kavex-ipc: http://kavex-ipc.localhost";
    for (auto path : {"/", "/tools", "/assets/missing.js"}) {
        auto r = get(path);
        ASSERT_TRUE(r.content_security_policy.has_value()) << path;
        EXPECT_EQ(*r.content_security_policy, want) << path;
        EXPECT_EQ(r.body, kIndex);
    }
    // Another page carries only the global hashes.
    EXPECT_EQ(get("/about").content_security_policy->find("'sha256-inline'"), std::string::npos);
    // SOURCES.md is served as text/html yet carries no policy, so the media type alone does not
    // decide who gets one.
    for (auto path : {"/assets/index-A.js", "/assets/index-A.css", "/kavex-mark.png", "/brands/claude.svg",
                      "/brands/SOURCES.md"}) {
        EXPECT_FALSE(get(path).content_security_policy.has_value()) << path;
    }
}

// The added 'self' goes after the configured sources and before the hashes, while default-src
// keeps its 'none' untouched.
TEST_F(AssetServing, ScriptSourcesGetSelfWhenTheConfigurationLacksIt) {
    SecurityConfig bare;
    bare.csp = {{"default-src", {"'none'"}}, {"script-src", {"'unsafe-eval'"}}};
    EXPECT_EQ(page_content_security_policy(bare, store, "/index.html"),
              "default-src 'none'; script-src 'unsafe-eval' 'self' 'sha256-main' 'sha256-sessions' 'sha256-inline'");
}

TEST(AssetStoreTest, DecompressesEachReadAndTreatsDamageAsAbsent) {
    std::string big(100000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
    FixtureAssets fixture({{"/big.js", big}, {"/broken.js", "some text"}, {"/index.html", "<html>"}},
                          {"'g1'", "'g2'"}, {"'p1'"});
    AssetStore store(fixture.table());
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.get("/big.js"), big);
    // A second read must give the same bytes, so reading may not use up or alter the stored data.
    EXPECT_EQ(store.get("/big.js"), big);
    EXPECT_FALSE(store.get("/missing").has_value());
    // The leading slash is part of the key.
    EXPECT_FALSE(store.get("big.js").has_value());
    // The damage is done after the store was built and still shows in the next read.
    fixture.corrupt("/broken.js");
    EXPECT_FALSE(store.get("/broken.js").has_value());
    // Presence is judged by key alone, so a true result here does not promise that get will return
    // a body.
    EXPECT_TRUE(store.contains("/broken.js"));
    EXPECT_EQ(store.script_hashes("/index.html"), (std::vector<std::string_view>{"'g1'", "'g2'", "'p1'"}));
    // A page without hashes of its own still gets the global ones.
    EXPECT_EQ(store.script_hashes("/other.html"), (std::vector<std::string_view>{"'g1'", "'g2'"}));

    // A stream cut short does not decompress.
    std::string packed = FixtureAssets::compress(big);
    // The span only views the packed string, which must stay alive and unchanged while it is used.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size());
    EXPECT_EQ(brotli_decompress(bytes), big);
    EXPECT_FALSE(brotli_decompress(bytes.first(bytes.size() / 2)).has_value());
    // Empty input is a failure, not an empty result.
    EXPECT_FALSE(brotli_decompress({}).has_value());
}

TEST(AssetServingText, MediaTypesAndDecoding) {
    struct Case {
        const char* path;
        std::string body;
        const char* type;
    };
    // Content can override the extension: a.txt holding "  <html>" is HTML despite the leading
    // spaces, and a.js starting with "<!--" is too, but a.svg stays SVG. A "<" later in the text,
    // as in "b<x", changes nothing. Unlisted or absent extensions give text/html, not a binary
    // type.
    const Case cases[] = {
        {"a.css", "x", "text/css"},       {"a.less", "x", "text/css"},        {"a.csv", "x", "text/csv"},
        {"a.ico", "x", "image/vnd.microsoft.icon"}, {"a.mjs", "x", "text/javascript"},
        {"a.json", "{}", "application/json"}, {"a.jsonld", "{}", "application/ld+json"},
        {"a.mp4", "x", "video/mp4"},     {"a.rtf", "x", "application/rtf"}, {"a.bin", "x", "application/octet-stream"},
        {"a.md", "# x", "text/html"},     {"noext", "x", "text/html"},        {"a.tar.gz", "x", "text/html"},
        {"dir.v2/file", "x", "text/html"}, {"a.txt", "  <html>", "text/html"}, {"a.txt", "b<x", "text/plain"},
        {"a.js", "<!-- x", "text/html"},  {"a.svg", "<html>", "image/svg+xml"},
        {"a.txt", std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
    };
    for (const auto& c : cases) EXPECT_EQ(media_type_for(c.path, c.body), c.type) << c.path;

    // Malformed or incomplete escapes stay as written, so only %20 changes here.
    EXPECT_EQ(percent_decode_lossy("/a%20b%zz%4"), "/a b%zz%4");
    EXPECT_EQ(percent_decode_lossy("/%E4%B8%AD"), "/中");
    EXPECT_EQ(percent_decode_lossy("/%FF"), "/\xEF\xBF\xBD");
    // E4 B8 starts a three-byte character that z interrupts; the two bytes become one replacement
    // mark and z survives.
    EXPECT_EQ(utf8_lossy("a\xE4\xB8z"), "a\xEF\xBF\xBDz");
    // C0 can never start a valid character and 80 cannot stand alone, so each byte gets its own
    // mark.
    EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // These bytes would encode a surrogate. A0 is not allowed after ED, so no valid prefix forms
    // and three marks result.
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}
