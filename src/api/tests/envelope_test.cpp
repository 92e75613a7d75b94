// The reply envelope and the records it carries: every step of the decoding
// as a table, and the reading and writing rules of the platform records.

#include <gtest/gtest.h>

#include "api/envelope.hpp"
#include "api/records.hpp"
#include "api/request.hpp"
#include "harness.hpp"

using namespace kavex;
using namespace kavex::api;

namespace {

// The outcome as one text: the record's compact JSON, or the error's JSON.
template <class T>
std::string outcome(std::uint16_t status, std::string_view body) {
    auto r = decode_envelope<T>(status, body);
    if (!r) return r.error().to_json_text();
    if constexpr (std::is_same_v<T, std::optional<json::Value>>) return *r ? json::compact_text(**r) : "absent";
    else return json::to_compact(*r).value();
}

TEST(Envelope, DecodingSteps) {
    struct Row {
        const char* name;
        std::uint16_t status;
        std::string body;
        std::string expected;
    };
    const std::string html = "<html><body>Too Many Requests</body></html>";
    const Row quota_rows[] = {
        {"success under 500", 500, R"({"success":true,"data":{"quota":5}})",
         R"({"quota":5,"unlimited":false,"application_quota":null,"quota_per_unit":null})"},
        {"only success", 200, R"({"success":true})", R"({"code":"API_ERROR","message":"success without data"})"},
        {"data null", 200, R"({"success":true,"data":null})", R"({"code":"API_ERROR","message":"success without data"})"},
        {"failure without message", 403, R"({"success":false})",
         R"({"code":"API_ERROR","message":"","params":{"status":403}})"},
        {"disabled user", 200, R"({"success":false,"message":"USER IS DISABLED"})",
         R"({"code":"AUTH_FAILED","message":"USER IS DISABLED","params":{"status":200}})"},
        {"success null", 400, R"({"success":null})",
         R"j({"code":"API_ERROR","message":"unexpected response (status 400)","params":{"status":400,"body":"{\"success\":null}"}})j"},
        {"success as text", 400, R"({"success":"true"})",
         R"j({"code":"API_ERROR","message":"unexpected response (status 400)","params":{"status":400,"body":"{\"success\":\"true\"}"}})j"},
        {"envelope wins over error", 400, R"({"success":false,"message":"scope is required","error":{"message":"x"}})",
         R"({"code":"SCOPE_RECONSENT_REQUIRED","message":"scope is required","params":{"status":400}})"},
        {"data of the wrong type", 200, R"({"success":true,"data":"x"})",
         R"j({"code":"API_ERROR","message":"unexpected response (status 200)","params":{"status":200,"body":"{\"success\":true,\"data\":\"x\"}"}})j"},
        {"insufficient under 429", 429, R"({"error":{"message":"insufficient quota","type":"t","code":"q"}})",
         R"({"code":"QUOTA_INSUFFICIENT","message":"insufficient quota","params":{"status":429,"code":"q"}})"},
        {"error without code", 400, R"({"error":{"message":"bad"}})",
         R"({"code":"API_ERROR","message":"bad","params":{"status":400,"code":null}})"},
        {"error as text", 401, R"({"error":"nope"})",
         R"j({"code":"API_ERROR","message":"unexpected response (status 401)","params":{"status":401,"body":"{\"error\":\"nope\"}"}})j"},
        {"empty 404", 404, "",
         R"({"code":"AUTH_FAILED","message":"empty 404: credential rejected or feature disabled","params":{"status":404}})"},
        {"braces 404", 404, "{}",
         R"j({"code":"API_ERROR","message":"unexpected response (status 404)","params":{"status":404,"body":"{}"}})j"},
        {"blanks 404", 404, "  ",
         R"j({"code":"API_ERROR","message":"unexpected response (status 404)","params":{"status":404,"body":"  "}})j"},
        {"html 429", 429, html, R"({"code":"RATE_LIMITED","message":"rate limited","params":{"status":429}})"},
        {"two objects", 200, R"({"success":true}{"success":true})",
         R"j({"code":"API_ERROR","message":"unexpected response (status 200)","params":{"status":200,"body":"{\"success\":true}{\"success\":true}"}})j"},
        {"array", 200, "[1]", R"j({"code":"API_ERROR","message":"unexpected response (status 200)","params":{"status":200,"body":"[1]"}})j"},
        {"success twice", 200, R"({"success":true,"success":true,"data":{"quota":1}})",
         R"j({"code":"API_ERROR","message":"unexpected response (status 200)","params":{"status":200,"body":"{\"success\":true,\"success\":true,\"data\":{\"quota\":1}}"}})j"},
        {"quota 1.5", 200, R"({"success":true,"data":{"quota":1.5}})",
         R"j({"code":"API_ERROR","message":"unexpected response (status 200)","params":{"status":200,"body":"{\"success\":true,\"data\":{\"quota\":1.5}}"}})j"},
        {"unlimited null", 200, R"({"success":true,"data":{"quota":1,"unlimited":null}})",
         R"j({"code":"API_ERROR","message":"unexpected response (status 200)","params":{"status":200,"body":"{\"success\":true,\"data\":{\"quota\":1,\"unlimited\":null}}"}})j"},
    };
    for (const auto& row : quota_rows) EXPECT_EQ(outcome<Quota>(row.status, row.body), row.expected) << row.name;

    EXPECT_EQ(outcome<std::optional<json::Value>>(200, R"({"success":true})"), "absent");
    EXPECT_EQ(outcome<json::Value>(200, R"({"success":true,"data":null})"), "null");
}

TEST(Envelope, BodyExcerptIsThreeHundredBytesDecodedLossily) {
    std::string body(299, 'a');
    body += "\xE4\xB8\xAD";  // a three-byte character cut after its first byte
    body += std::string(700, 'b');
    auto r = decode_envelope<Quota>(502, body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().param("body")->as_str(), std::string(299, 'a') + "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("a\xE4\xB8"), "a\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xFF\xC3\xA9\xED\xA0\x80"), "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Records, ReadingAndWritingRules) {
    // UserKey: everything defaulted, the key masked on the way in and out.
    auto empty = json::parse_text<UserKey>("{}").value();
    EXPECT_EQ(json::to_compact(empty).value(),
              R"({"id":0,"key":null,"status":0,"name":"","created_time":0,"accessed_time":0,"expired_time":0,)"
              R"("remain_quota":0,"unlimited_quota":false,"model_limits_enabled":false,"model_limits":"","allow_ips":null,)"
              R"("used_quota":0,"group":"","cross_group_retry":false,"kind":"","application_id":0,"application_binding_id":0,)"
              R"("editable_fingerprint":null})");
    const std::string secret = "sk-" + std::string(45, 'x');
    apitest::register_secret(secret);
    EXPECT_EQ(json::parse_text<UserKey>(R"({"key":")" + secret + R"("})")->key, "sk-xxx…xxxx");
    EXPECT_EQ(json::parse_text<UserKey>(R"({"key":"0123456789"})")->key, "**********");
    EXPECT_EQ(json::parse_text<UserKey>(R"({"key":""})")->key, "");
    EXPECT_EQ(json::parse_text<UserKey>(R"({"key":"密钥密钥密钥密钥密钥密钥"})")->key, "密钥密钥密钥…密钥密钥");
    UserKey unmasked;
    unmasked.key = secret;
    EXPECT_EQ(json::to_compact(unmasked)->find(secret), std::string::npos);

    const char* refused[] = {R"({"expired_time":null})", R"({"status":2147483648})", R"({"id":1.0})",
                             R"({"unlimited_quota":"true"})", R"({"id":1,"id":2})"};
    for (const char* text : refused) EXPECT_FALSE(json::parse_text<UserKey>(text)) << text;
    EXPECT_FALSE(json::parse_text<UserKeyPage>(R"({"items":null})"));
    EXPECT_FALSE(json::parse_text<RevealedUserKey>("{}"));
    EXPECT_FALSE(json::parse_text<RevealedUserKey>(R"({"key":null})"));

    auto mutation = json::parse_text<UserKeyMutation>(R"([7,"named"])").value();
    EXPECT_EQ(mutation.id, 7);
    EXPECT_EQ(mutation.name, "named");
    EXPECT_EQ(mutation.group, "");

    EXPECT_EQ(json::parse_text<UserKeyCreateRequest>(R"({"name":"n"})").error().message, "missing field `expired_time`");
    EXPECT_EQ(json::to_compact(json::parse_text<UserKeyCreateRequest>(R"({"name":"n","expired_time":-1})").value()).value(),
              R"({"name":"n","expired_time":-1,"remain_quota":0,"unlimited_quota":false,"model_limits_enabled":false,)"
              R"("model_limits":"","allow_ips":null,"group":"","cross_group_retry":false})");

    // The update request: allow_ips must stand in the array form, the
    // fingerprint is never written.
    const std::string update = R"({"id":3,"name":"n","expired_time":-1,"remain_quota":0,"unlimited_quota":true,)"
                               R"("model_limits_enabled":false,"model_limits":"","group":"g","cross_group_retry":false,)"
                               R"("status":1,"expected_fingerprint":"abc"})";
    auto req = json::parse_text<UserKeyUpdateRequest>(update).value();
    EXPECT_EQ(req.expected_fingerprint, "abc");
    EXPECT_EQ(json::to_compact(req)->find("expected_fingerprint"), std::string::npos);
    EXPECT_FALSE(json::parse_text<UserKeyUpdateRequest>(R"([3,"n",-1,0,true,false,"","g",false,1])"));
    EXPECT_TRUE(json::parse_text<UserKeyUpdateRequest>(R"([3,"n",-1,0,true,false,"",null,"g",false,1])"));
    EXPECT_FALSE(json::parse_text<UserKeyUpdateRequest>(R"({"id":3,"name":"n"})"));

    // MintedKey: key never written, masked_key masked both ways.
    auto minted = json::parse_text<MintedKey>(R"({"key_id":1,"key":")" + secret + R"(","masked_key":"abcdefghijklmno"})").value();
    EXPECT_EQ(json::to_compact(minted).value(),
              R"({"key_id":1,"name":"","group":"","status":0,"masked_key":"abcdef…lmno","created_time":0})");
    EXPECT_EQ(json::parse_text<MintedKey>("[]").error().message,
              "invalid length 0, expected struct MintedKey with 7 elements");
    EXPECT_EQ(json::to_compact(MintCliKeyRequest{"laptop", std::nullopt, false}).value(),
              R"({"device_label":"laptop","reuse_existing":false})");
    EXPECT_EQ(json::to_compact(MintCliKeyRequest{"laptop", "g", false}).value(),
              R"({"device_label":"laptop","group":"g","reuse_existing":false})");

    // Catalog: byte order, the later duplicate wins, groups must be objects.
    auto catalog = json::parse_text<ModelCatalog>(R"({"zeta":{},"alpha":{"models":["a"]},"zeta":{"models":["z"]}})").value();
    EXPECT_EQ(json::to_compact(catalog).value(),
              R"({"alpha":{"models":["a"],"image_generation_models":[],"video_generation_models":[]},)"
              R"("zeta":{"models":["z"],"image_generation_models":[],"video_generation_models":[]}})");
    EXPECT_FALSE(json::parse_text<ModelCatalog>(R"({"g":null})"));
    EXPECT_FALSE(json::parse_text<ModelCatalog>(R"({"g":{"models":[1]}})"));
    EXPECT_FALSE(json::parse_text<ModelCatalog>("[]"));

    // Announcements and analytics: published_at and the rates are required
    // only in the array form.
    EXPECT_TRUE(json::parse_text<Announcement>(R"({"id":"a","title":"t","content":"c"})"));
    EXPECT_FALSE(json::parse_text<Announcement>(R"(["a","t","c"])"));
    auto options = json::parse_text<KeyGroupOption>(R"(["only-id"])").value();
    EXPECT_EQ(json::to_compact(options).value(),
              R"({"id":"only-id","name":null,"description":null,"ratio":null,"models":null})");
    EXPECT_EQ(json::parse_text<SkillDirectoryEntry>(R"({"skill_id":"x","name":"n","installs":1,"source":"s"})").error().message,
              "missing field `skillId`");
    EXPECT_FALSE(json::parse_text<SkillDirectoryResponse>(R"({"skills":[],"count":-1})"));
    EXPECT_TRUE(json::parse_text<SkillDirectoryResponse>(R"({"skills":[],"count":0})"));
}

}  // namespace
