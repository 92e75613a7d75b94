/*
 * Builds one fixed snapshot by splicing a theme name into JSON text and running it through the
 * project's own parser, so a test can vary the theme and leave the rest alone.
 */
#pragma once
// A snapshot as the back end will give it, for the window and page tests.

#include <string>

#include "core/json/reader.hpp"

namespace kavex::shell::testing {

// The theme goes in unescaped, so pass a plain word without quotes or backslashes.
inline json::Value fixture_snapshot(std::string_view theme) {
    // The pinned line "a" and the relay address in settings repeat the single entry in lines;
    // change them together.
    std::string text = R"({"version":"1.2.7","signed_in":true,"account_subject":"sub-1","username":"tester",)"
                       R"("display_name":"测试用户","user_key_read_available":true,"user_key_write_available":true,)"
                       R"("key_minting_available":true,"site":{"site_id":"morvane","display_name":"Kavex",)"
                       R"("app_title":null,"product_name":null,"auto_key_name":null,"issuer":"https://id.kavex.example",)"
                       R"("client_id":"desktop","web_url":"https://kavex.example","codex_provider_id":"kavex",)"
                       R"("relay_base_url":"https://a.kavex.example","lines":[{"id":"a","display_name":"主线路",)"
                       R"("base_url":"https://a.kavex.example","region":null,"description":null}]},)"
                       R"("settings":{"theme":")" +
                       std::string(theme) + R"(","pinned_line":"a","relay_base_url":"https://a.kavex.example"},)"
                       R"("desktop_config":{"status":"ready","error":null,"current":null}})";
    // value() throws when parsing fails, so a slip in the literal stops the caller here.
    return json::parse_json_value(text).value();
}

}  // namespace kavex::shell::testing
