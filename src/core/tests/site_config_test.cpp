/*
 * Exercises the site configuration from text to value and back: parsing, the compact written form,
 * validation and line lookup. Most tests build a small JSON text with document() and vary one
 * spot, so a refusal can be traced to that spot. Parsing and validation are separate stages: the
 * reader judges syntax, key presence, types and number ranges, while validate_site_config judges
 * the client id and the HTTPS endpoints of a value already read. A site without lines therefore
 * passes both, and a bad scheme is tested on the parsed struct.
 */
#include "core/site_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavex;

namespace {

// A complete document with the given text spliced in before the closing brace
// and the given lines.
std::string document(std::string_view extra = "",
                     std::string_view lines = R"([{"id":"a","display_name":"A","base_url":"https://a.example"}])") {
    // The text stays open after "lines": so that the caller's array follows directly. Anything in
    // extra lands after that array at the top level, which is why it has to bring its own leading
    // comma.
    std::string doc =
        R"({"site_id":"s","display_name":"S","issuer":"https://s.example","client_id":"abcdefghijklmnopqrstuvwxyz01",)"
        R"("relay_base_url":"https://s.example","web_url":"https://s.example","quota_per_unit":500000,)"
        R"("codex_provider_id":"s","codex_default_model":"m","codex_pinned_version":"1.0.0","lines":)";
    doc += lines;
    doc += extra;
    doc += "}";
    return doc;
}

// Gives the starting value that the validation and lookup tests modify, returned by value so that
// one case cannot affect another.
SiteConfig valid_site() {
    auto site = parse_site_config(document());
    EXPECT_TRUE(site) << site.error().display();
    return *site;
}

}  // namespace

TEST(SiteConfig, CompiledDocumentReadsAndValidates) {
    SiteConfig site = site_config();
    EXPECT_TRUE(validate_site_config(site));
    std::vector<std::string> ids;
    for (const auto& line : site.lines) ids.push_back(line.id);
    // Order matters here as well as content, and the first line is expected to share its address
    // with the issuer below.
    EXPECT_EQ(ids, (std::vector<std::string>{"main", "cdn", "us", "hk"}));
    EXPECT_EQ(site.issuer, site.relay_base_url);
    EXPECT_EQ(site.issuer, site.web_url);
    EXPECT_EQ(site.lines[0].base_url, site.issuer);
    EXPECT_EQ(site.client_id.size(), 28u);
    EXPECT_FALSE(site.codex_desktop_windows_installer_url);
    // No directory service exists for this site: its skill tab offers no search.
    EXPECT_FALSE(site.skill_directory_url);
    EXPECT_EQ(site.app_title, "Kavex 助手");
    // Each call hands out an independent value.
    SiteConfig other = site_config();
    // If the calls shared storage, clearing this copy would show up in the fresh value compared
    // with the first one.
    other.lines.clear();
    EXPECT_EQ(site_config(), site);
}

TEST(SiteConfig, WrittenFormKeepsDeclarationOrderAndNulls) {
    // The first line omits weight and gives a null description; the second puts weight before id.
    // Together they show the default of 0, null read as absent, and output order that does not
    // follow input order.
    auto site = parse_site_config(
        document("", R"([{"id":"a","display_name":"A","base_url":"https://a.example","description":null},)"
                     R"({"weight":7,"id":"b","display_name":"B","base_url":"https://b.example","description":"d"}])"));
    ASSERT_TRUE(site) << site.error().display();
    EXPECT_EQ(site->lines[0].weight, 0u);
    EXPECT_FALSE(site->lines[0].description);
    // Absent optional values are written as null rather than left out, so the text names every
    // field.
    EXPECT_EQ(*json::to_compact(*site),
              R"({"site_id":"s","display_name":"S","app_title":null,"product_name":null,"auto_key_name":null,)"
              R"("issuer":"https://s.example","client_id":"abcdefghijklmnopqrstuvwxyz01",)"
              R"("relay_base_url":"https://s.example","web_url":"https://s.example","quota_per_unit":500000,)"
              R"("codex_provider_id":"s","codex_default_model":"m","codex_pinned_version":"1.0.0",)"
              R"("codex_desktop_windows_installer_url":null,"lines":[)"
              R"({"id":"a","display_name":"A","base_url":"https://a.example","weight":0,"description":null},)"
              R"({"id":"b","display_name":"B","base_url":"https://b.example","weight":7,"description":"d"}],)"
              R"("skill_directory_url":null})");
}

TEST(SiteConfig, ReaderAcceptsAndRefuses) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Left without its closing brace so that a case can append one more member and then close the
    // object itself.
    const std::string one_line = R"({"id":"a","display_name":"A","base_url":"https://a.example")";
    // A null is accepted for optional texts but not for weight, which may be left out yet must
    // otherwise be a number from 0 to 4294967295, the largest 32-bit unsigned value. Unknown keys
    // are skipped, while a repeated known key is refused even when its value is valid.
    std::vector<Case> cases = {
        {document(), true},
        {"  \n" + document() + " \t\r\n", true},
        {document(R"(,"unknown_key":{"deep":[1,2]})"), true},
        {document(R"(,"app_title":null,"product_name":"P","auto_key_name":null)"), true},
        {document(R"(,"skill_directory_url":null)"), true},
        {document(R"(,"skill_directory_url":"https://skills.example")"), true},
        {document(R"(,"skill_directory_url":7)"), false},
        {document("", "[]"), true},
        {document() + " x", false},
        {document() + "{}", false},
        {document(R"(,"site_id":"again")"), false},
        {document(R"(,"quota_per_unit":1)"), false},
        {document("", "[" + one_line + R"(,"weight":null}])"), false},
        {document("", "[" + one_line + R"(,"weight":-1}])"), false},
        {document("", "[" + one_line + R"(,"weight":4294967296}])"), false},
        {document("", "[" + one_line + R"(,"weight":4294967295}])"), true},
        {document("", "[" + one_line + R"(,"id":"b"}])"), false},
        {document("", R"([{"id":"a","base_url":"https://a.example"}])"), false},
        {document("", "[" + one_line + R"(,"display_name":"B"}])"), false},
        {R"({"site_id":null})", false},
    };
    // Every required key of the site, removed in turn.
    for (std::string key :
         {"site_id", "display_name", "issuer", "client_id", "relay_base_url", "web_url", "quota_per_unit",
          "codex_provider_id", "codex_default_model", "codex_pinned_version", "lines"}) {
        // Parsed afresh each round, so the resulting text lacks exactly one key and the refusal
        // cannot come from an earlier removal.
        auto doc = parse_site_config(document());
        ASSERT_TRUE(doc);
        auto value = json::to_value(*doc);
        value->if_object()->shift_remove(key);
        cases.push_back({json::compact_text(*value), false});
    }
    for (const auto& c : cases) {
        auto parsed = parse_site_config(c.text);
        // The error may be read only when parsing failed, hence the conditional in the message.
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text << "\n" << (parsed ? "" : parsed.error().display());
    }

    auto fractional = document();
    // The same quantity with a fraction part is refused: the value has to be written as an
    // integer, not merely equal one.
    fractional.replace(fractional.find("500000"), 6, "500000.0");
    EXPECT_FALSE(parse_site_config(fractional));
    auto big = document();
    // The reader takes the whole signed 64-bit range, down to its lowest value, and puts no sign
    // rule on this number.
    big.replace(big.find("500000"), 6, "-9223372036854775808");
    ASSERT_TRUE(parse_site_config(big));
    EXPECT_EQ(parse_site_config(big)->quota_per_unit, INT64_MIN);
}

TEST(SiteConfig, ValidationRefusals) {
    const std::string client_msg = "registered native OIDC client_id is missing from this build";
    const std::string https_msg = "site configuration contains a non-HTTPS endpoint";
    struct Case {
        const char* what;
        void (*change)(SiteConfig&);
        const char* message;  // nullptr: valid
    };
    // The message pointers borrow from the two strings above, which have to outlive this table.
    // The lambdas capture nothing, as conversion to a plain function pointer requires.
    const Case cases[] = {
        {"valid", [](SiteConfig&) {}, nullptr},
        {"blank client id", [](SiteConfig& s) { s.client_id = " \t\r\n\u3000"; }, client_msg.c_str()},
        {"empty client id", [](SiteConfig& s) { s.client_id = ""; }, client_msg.c_str()},
        {"REPLACE", [](SiteConfig& s) { s.client_id = "REPLACE"; }, client_msg.c_str()},
        {"REPLACE inside", [](SiteConfig& s) { s.client_id = "abcREPLACE_MEdef"; }, client_msg.c_str()},
        {"replace lower case", [](SiteConfig& s) { s.client_id = "please-replace-me"; }, nullptr},
        {"issuer after spaces", [](SiteConfig& s) { s.issuer = "  \u00a0https://s.example"; }, nullptr},
        {"issuer upper-case scheme", [](SiteConfig& s) { s.issuer = "HTTPS://s.example"; }, https_msg.c_str()},
        {"issuer http", [](SiteConfig& s) { s.issuer = "http://s.example"; }, https_msg.c_str()},
        {"issuer one slash", [](SiteConfig& s) { s.issuer = "https:/x/s.example"; }, https_msg.c_str()},
        {"relay http", [](SiteConfig& s) { s.relay_base_url = "http://s.example"; }, https_msg.c_str()},
        {"line http",
         [](SiteConfig& s) {
             // Appended behind a valid line, so the check has to go through the whole list and not
             // stop at the first entry.
             s.lines.push_back({"b", "B", "ftp://b.example", 1, {}});
         },
         https_msg.c_str()},
        {"web url http", [](SiteConfig& s) { s.web_url = "http://s.example"; }, nullptr},
        {"installer http", [](SiteConfig& s) { s.codex_desktop_windows_installer_url = "http://x"; }, nullptr},
        {"no lines", [](SiteConfig& s) { s.lines.clear(); }, nullptr},
        {"skill directory", [](SiteConfig& s) { s.skill_directory_url = " https://skills.example/"; }, nullptr},
        {"skill directory http", [](SiteConfig& s) { s.skill_directory_url = "http://skills.example"; }, https_msg.c_str()},
        {"skill directory blank", [](SiteConfig& s) { s.skill_directory_url = ""; }, https_msg.c_str()},
        {"both faults: client id first",
         [](SiteConfig& s) {
             // With two faults present, the message shows which check runs first; swapping the
             // checks would change what the user is told.
             s.client_id = "REPLACE_ME";
             s.issuer = "http://s.example";
         },
         client_msg.c_str()},
    };
    for (const auto& c : cases) {
        SiteConfig site = valid_site();
        c.change(site);
        auto status = validate_site_config(site);
        // A valid case ends here, because status holds no error for the checks below to read.
        if (!c.message) {
            EXPECT_TRUE(status) << c.what << ": " << status.error().display();
            continue;
        }
        ASSERT_FALSE(status) << c.what;
        EXPECT_EQ(status.error().code(), ErrorCode::CONFIG_AMBIGUOUS) << c.what;
        EXPECT_EQ(status.error().message(), c.message) << c.what;
        EXPECT_TRUE(status.error().params().empty()) << c.what;
    }
}

TEST(SiteConfig, LineLookupTakesFirstMatch) {
    SiteConfig site = valid_site();
    // Shares the id of the existing line but has another display name, so the name tells which of
    // the two was found.
    site.lines.push_back({"a", "second", "https://b.example", 5, {}});
    ASSERT_NE(find_line(site, "a"), nullptr);
    EXPECT_EQ(find_line(site, "a")->display_name, "A");
    EXPECT_EQ(find_line(site, "missing"), nullptr);
}
