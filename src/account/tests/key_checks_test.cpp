// The pure rules about one key record: checks, presentation, and the
// automatic key's names, refusals and record handles.

#include <gtest/gtest.h>

#include "account/auto_key.hpp"
#include "account/key_checks.hpp"

using namespace kavex;
using namespace kavex::account;
using api::UserKey;

namespace {

UserKey usable_key() {
    UserKey k;
    k.id = 7;
    k.name = "k";
    k.status = 1;
    k.expired_time = -1;
    k.unlimited_quota = true;
    k.group = "default";
    return k;
}

std::string outcome(const Status& s) { return s ? "ok" : s.error().message(); }
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "ok" : r.error().message();
}

}  // namespace

TEST(KeyChecks, SelectionAndBindingRulesAcrossExpiryQuotaStatusAndOwnership) {
    const std::int64_t now = 1'800'000'000;
    struct Row {
        const char* what;
        std::function<void(UserKey&)> change;
        const char* selectable;
        const char* bindable;
    };
    const Row rows[] = {
        {"usable", [](UserKey&) {}, "ok", "ok"},
        {"expired_time -1 never expires", [](UserKey& k) { k.expired_time = -1; }, "ok", "ok"},
        {"expired_time 0", [](UserKey& k) { k.expired_time = 0; }, "所选密钥已过期", "ok"},
        {"expired in the past", [&](UserKey& k) { k.expired_time = now - 1; }, "所选密钥已过期", "此密钥已停用、过期或额度耗尽"},
        {"expires this second", [&](UserKey& k) { k.expired_time = now; }, "所选密钥已过期", "此密钥已停用、过期或额度耗尽"},
        {"expires in the future", [&](UserKey& k) { k.expired_time = now + 1; }, "ok", "ok"},
        {"disabled and expired", [&](UserKey& k) { k.status = 2; k.expired_time = now - 5; }, "所选密钥已停用或不可用",
         "此密钥已停用、过期或额度耗尽"},
        {"no quota left", [](UserKey& k) { k.unlimited_quota = false; k.remain_quota = 0; }, "所选密钥的剩余额度已用完",
         "此密钥已停用、过期或额度耗尽"},
        {"quota 0 but unlimited", [](UserKey& k) { k.remain_quota = 0; }, "ok", "ok"},
        {"application id only", [](UserKey& k) { k.application_id = 5; }, "应用托管密钥应通过专用应用密钥操作管理", "ok"},
        {"application binding", [](UserKey& k) { k.application_binding_id = 3; },
         "应用托管密钥应通过专用应用密钥操作管理", "应用管理密钥应通过其专用操作使用"},
        {"application kind", [](UserKey& k) { k.kind = "platform_application"; },
         "应用托管密钥应通过专用应用密钥操作管理", "应用管理密钥应通过其专用操作使用"},
    };
    for (const auto& row : rows) {
        UserKey k = usable_key();
        row.change(k);
        EXPECT_EQ(outcome(check_selected_key_usable(k, now)), row.selectable) << row.what;
        EXPECT_EQ(outcome(ensure_key_bindable(k, now)), row.bindable) << row.what;
        EXPECT_EQ(reject_app_managed_key(k).has_value(), !is_app_managed_key(k)) << row.what;
    }
    auto expired = usable_key();
    expired.expired_time = 5;
    EXPECT_EQ(check_selected_key_usable(expired, now).error().code(), ErrorCode::API_KEY_INVALID);
    auto empty = usable_key();
    empty.unlimited_quota = false;
    EXPECT_EQ(check_selected_key_usable(empty, now).error().code(), ErrorCode::QUOTA_INSUFFICIENT);
}

TEST(KeyChecks, PresentationMasksAndStampsTheEditableFingerprint) {
    UserKey k = usable_key();
    k.key = "sk-abcdefghijkl";
    k.editable_fingerprint = "from-the-platform";
    UserKey same_fields = k;
    ASSERT_TRUE(present_user_key(k));
    EXPECT_EQ(*k.key, "sk-abc…ijkl");
    ASSERT_TRUE(k.editable_fingerprint);
    EXPECT_EQ(k.editable_fingerprint->size(), 64u);
    EXPECT_NE(*k.editable_fingerprint, "from-the-platform");
    UserKey again = k;
    ASSERT_TRUE(present_user_key(again));  // masking a masked key changes nothing
    EXPECT_EQ(again.key, k.key);

    UserKey ten = usable_key();
    ten.key = "0123456789";
    ASSERT_TRUE(present_user_key(ten));
    EXPECT_EQ(*ten.key, "**********");
    UserKey none = usable_key();
    ASSERT_TRUE(present_user_key(none));
    EXPECT_FALSE(none.key);

    // Only the eleven editable fields count.
    const std::string base = compute_editable_fingerprint(same_fields).value();
    UserKey other = same_fields;
    other.used_quota = 99;
    other.accessed_time = 5;
    other.kind = "x";
    other.application_id = 1;
    other.key = "sk-other";
    EXPECT_EQ(compute_editable_fingerprint(other).value(), base);
    other.status = 2;
    EXPECT_NE(compute_editable_fingerprint(other).value(), base);
    UserKey renumbered = same_fields;
    renumbered.id = 8;
    EXPECT_NE(compute_editable_fingerprint(renumbered).value(), base);

    EXPECT_EQ(outcome(check_key_unchanged(same_fields, std::nullopt)), "ok");
    EXPECT_EQ(outcome(check_key_unchanged(same_fields, base)), "ok");
    std::string upper = base;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(outcome(check_key_unchanged(same_fields, upper)), "密钥已被其他客户端修改，请刷新后重新确认");

    const auto ref = user_key_credential_ref(AccountIdentity{"https://id.example", std::nullopt}, 42);
    EXPECT_EQ(ref, (settings::CredentialRef{"user", "https://id.example", "", 42, std::nullopt}));
}

TEST(AutoKeyRules, GroupNameRefusalAndRecordHandle) {
    struct GroupRow {
        const char* group;
        bool in_auto;
    };
    for (const auto& row : {GroupRow{"auto", true}, GroupRow{" [\"auto\"] ", true}, GroupRow{"[\"auto\",\"default\"]", false},
                            GroupRow{"Auto", false}, GroupRow{"auto ", false}, GroupRow{"[\"auto\"]x", false},
                            GroupRow{"[auto]", false}}) {
        UserKey k = usable_key();
        k.group = row.group;
        EXPECT_EQ(is_auto_group_key(k), row.in_auto) << row.group;
    }

    auto named = [](std::vector<std::string> names) {
        std::vector<UserKey> keys;
        for (auto& n : names) {
            UserKey k;
            k.name = std::move(n);
            keys.push_back(k);
        }
        return choose_auto_key_name(keys);
    };
    EXPECT_EQ(named({}), "Kavex Auto");
    EXPECT_EQ(named({"  KAVEX auto\t"}), "Kavex Auto #2");
    EXPECT_EQ(named({"kavex auto", " KAVEX AUTO #2 "}), "Kavex Auto #3");
    EXPECT_EQ(named({"Kavex Auto #2"}), "Kavex Auto");

    auto refusal = [](json::Object params) {
        KavexError e(ErrorCode::API_ERROR, "x");
        e.params_mut() = std::move(params);
        return is_definite_refusal(e);
    };
    auto with = [](std::initializer_list<std::pair<const char*, json::Value>> members) {
        json::Object o;
        for (const auto& [k, v] : members) o.insert_or_assign(k, v);
        return o;
    };
    EXPECT_TRUE(refusal(with({{"status", json::Value(422)}})));
    EXPECT_TRUE(refusal(with({{"status", json::Value(429)}, {"unexpected_response", json::Value(false)}})));
    EXPECT_FALSE(refusal(with({})));  // a transport failure
    EXPECT_FALSE(refusal(with({{"status", json::Value(502)}})));
    EXPECT_FALSE(refusal(with({{"status", json::Value(422.0)}})));
    EXPECT_FALSE(refusal(with({{"status", json::Value(400)}, {"body", json::Value("<html>")}})));
    EXPECT_FALSE(refusal(with({{"status", json::Value(200)}, {"unexpected_response", json::Value(true)}})));

    const AccountIdentity id{"https://id.example", std::string("sub-1")};
    EXPECT_EQ(digest_string_set(id, {"gemini", "codex"}).value(), digest_string_set(id, {"codex", "gemini", "codex"}).value());
    EXPECT_NE(digest_string_set(id, {"codex"}).value(), digest_string_set(id, {"codex", "gemini"}).value());
    EXPECT_TRUE(digest_string_set(id, {}).value().starts_with("assistant-auto-key-v2-"));
    EXPECT_TRUE(digest_auto_key_scope(id).value().starts_with("assistant-auto-key-v1-"));
    EXPECT_NE(digest_auto_key_scope(id).value(), digest_auto_key_scope({"https://id.example", std::nullopt}).value());
}

