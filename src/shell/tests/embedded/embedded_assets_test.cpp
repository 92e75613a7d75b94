// Checks of the front end as built into the program.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <set>

#include "shell/app_config.hpp"
#include "shell/asset_serving.hpp"
#include "shell/embedded_assets.hpp"

using namespace kavex::shell;

namespace {

// Gives the quoted form a content security policy uses for a script: the raw SHA-256 digest in
// Base64, not its hex text.
std::string hash_source(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    // Base64 turns each started group of 3 bytes into 4 characters: a 32-byte digest needs 4 * 11
    // = 44, plus one byte for the NUL that EVP_EncodeBlock writes.
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    // The returned length leaves out that NUL, so the resize drops it from the string.
    b64.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len))));
    return "'sha256-" + b64 + "'";
}

// Finds a generated file whose name is known only by its pattern. The pattern must cover the whole
// key. None or several matches fail the test without stopping it, and none gives an empty string.
std::string only_key(const AssetStore& store, const std::string& pattern) {
    std::regex re(pattern);
    std::vector<std::string> found;
    for (const auto& e : store.entries()) {
        if (std::regex_match(std::string(e.key), re)) found.emplace_back(e.key);
    }
    EXPECT_EQ(found.size(), 1u) << pattern;
    return found.empty() ? std::string() : found.front();
}

}  // namespace

// Nineteen names are fixed and listed below; the count leaves four more, the generated files under
// /assets/ that the next test finds by pattern. A file added to the front end changes the count.
TEST(EmbeddedFrontEnd, HoldsExactlyTheTwentyThreeFiles) {
    AssetStore store(embedded_asset_table());
    ASSERT_EQ(store.size(), 23u);
    std::set<std::string> keys;
    std::string previous;
    for (const auto& e : store.entries()) {
        // The strict comparison also rules out duplicate keys; the empty start value lets the
        // first key pass.
        EXPECT_LT(previous, std::string(e.key)) << "entries must be sorted";
        previous = std::string(e.key);
        keys.insert(previous);
        EXPECT_TRUE(store.get(e.key).has_value()) << e.key;
    }
    for (auto key : {"/index.html", "/kavex-mark.png", "/kavex-logo.png", "/kavex-logo-dark.png",
                     "/brands/codex-light.png", "/brands/codex-dark.png", "/brands/claude.svg", "/brands/gemini.svg",
                     "/brands/opencode.svg", "/brands/workbuddy.svg", "/brands/antigravity.svg", "/brands/SOURCES.md",
                     "/brands/veskapi/vesk-symbol.svg", "/brands/veskapi/vesk-symbol-white.svg",
                     "/brands/veskapi/vesk-wordmark-light.svg", "/brands/veskapi/vesk-wordmark-dark.svg",
                     "/brands/veskapi/ASSET-SOURCES.md", "/brands/veskapi/NotoSansSC-OFL.txt",
                     "/brands/veskapi/SpaceGrotesk-OFL.txt"}) {
        EXPECT_TRUE(keys.contains(key)) << key;
    }
}

// Follows the chain a browser follows: the start page names the main script and stylesheet, the
// main script names the lazy ones, and the policy sent with the page carries the hash of each
// script.
TEST(EmbeddedFrontEnd, StartPageNamesTheScriptsAndTheHashesMatch) {
    AssetStore store(embedded_asset_table());
    auto main_js = only_key(store, R"(/assets/index-[^/]+\.js)");
    auto main_css = only_key(store, R"(/assets/index-[^/]+\.css)");
    auto lazy_js = only_key(store, R"(/assets/lazyPages-[^/]+\.js)");
    auto lazy_css = only_key(store, R"(/assets/lazyPages-[^/]+\.css)");

    auto index = store.get("/index.html").value();
    EXPECT_NE(index.find("<html lang=\"zh-CN\">"), std::string::npos);
    EXPECT_NE(index.find("<title>Kavex 助手</title>"), std::string::npos);
    EXPECT_NE(index.find("href=\"/kavex-mark.png\""), std::string::npos);
    EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string::npos);
    auto inline_at = index.find("<script>");
    auto main_at = index.find("src=\"" + main_js + "\"");
    auto css_at = index.find("href=\"" + main_css + "\"");
    ASSERT_NE(inline_at, std::string::npos);
    ASSERT_NE(main_at, std::string::npos);
    ASSERT_NE(css_at, std::string::npos);
    // The page is parsed from top to bottom, so the inline script runs before the main files are
    // reached.
    EXPECT_LT(inline_at, main_at);
    EXPECT_LT(inline_at, css_at);
    EXPECT_EQ(index.find("nonce"), std::string::npos);
    EXPECT_EQ(index.find("<style"), std::string::npos);

    auto script = store.get(main_js).value();
    // The main script is searched for the bare file name: everything up to the last slash is cut
    // off.
    EXPECT_NE(script.find(lazy_js.substr(lazy_js.rfind('/') + 1)), std::string::npos);
    EXPECT_NE(script.find(lazy_css.substr(lazy_css.rfind('/') + 1)), std::string::npos);

    // 8 is the length of "<script>". The hash must cover exactly the text between the tags, white
    // space included, because that is what a browser hashes.
    auto body_start = inline_at + 8;
    auto inline_text = index.substr(body_start, index.find("</script>", body_start) - body_start);
    auto hashes = store.script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 3u);
    // The order is fixed: main script, lazy script, then the page's inline script. The header
    // check below relies on the same order.
    EXPECT_EQ(hashes[0], hash_source(script));
    EXPECT_EQ(hashes[1], hash_source(store.get(lazy_js).value()));
    EXPECT_EQ(hashes[2], hash_source(inline_text));

    auto ctx = build_application_context(embedded_asset_table());
    ASSERT_TRUE(ctx.has_value());
    auto page = resolve_asset_request(ctx->assets, ctx->config.security, "/");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->media_type, "text/html");
    // The closing semicolon makes the match cover the end of the directive, so a further source
    // after the third hash would fail.
    std::string script_src = "script-src 'self' " + std::string(hashes[0]) + " " + std::string(hashes[1]) + " " +
                             std::string(hashes[2]) + ";";
    EXPECT_NE(page->content_security_policy->find(script_src), std::string::npos) << *page->content_security_policy;
}
