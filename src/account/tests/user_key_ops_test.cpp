// The user-key commands against the fake platform: what they send, what the
// front end gets back, and what they change on the device.

#include "account/cli_key_slot.hpp"
#include "account/key_checks.hpp"
#include "account/personal_key_cache.hpp"
#include "account/user_key_ops.hpp"
#include "api/user_keys.hpp"
#include "key_harness.hpp"

using namespace kavex;
using namespace kavex::account;
using namespace kavex::account::keytest;
using fakes::Reply;

namespace {

class UserKeyOps : public KeyHarness {
protected:
    settings::Settings settings_now() {
        return runtime_.block_on([](app::App& app) -> async::Task<settings::Settings> {
            auto s = co_await app.settings.read();
            co_return *s;
        }(*app_));
    }
    api::UserKeyUpdateRequest edit_of(const api::UserKey& key) { return api::user_key_to_update_request(key); }
    std::string last_target() { return requests().back().method + " " + requests().back().target; }
    std::vector<std::string> clipboard_;
    ClipboardWriter clipboard() {
        return [this](std::string_view text) -> Status {
            clipboard_.emplace_back(text);
            return {};
        };
    }
};

}  // namespace

TEST_F(UserKeyOps, ListAndReadPresentTheKeys) {
    auto page = run(list_user_keys(*app_, token(), std::nullopt, std::nullopt));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(last_target(), "GET /api/app-account/keys?p=1&page_size=20");
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].key->size(), std::string("sk-abc…wxyz").size());
    EXPECT_EQ(page->items[0].editable_fingerprint->size(), 64u);
    run(list_user_keys(*app_, token(), -3, 500));
    EXPECT_EQ(last_target(), "GET /api/app-account/keys?p=1&page_size=100");

    const auto before = platform_requests();
    EXPECT_EQ(run(resolve_personal_user_key(*app_, token(), 0)).error().message(), "invalid user key id");
    EXPECT_EQ(platform_requests(), before);

    // The account changed while the request ran: the reply is dropped.
    platform_.server().set_handler([this](const fakes::RecordedRequest&) {
        store_session("user-2");
        return Reply::json(200, fakes::envelope_json(R"({"page":1,"page_size":20,"total":0,"items":[]})"));
    });
    auto moved = run(list_user_keys(*app_, token(), 1, 20));
    EXPECT_EQ(moved.error().to_json_text(), R"({"code":"SESSION_EXPIRED","message":"账户已变化，请重新打开当前操作"})");
}

TEST_F(UserKeyOps, CreateReadsTheKeyBackAndNamesItWhenThatFails) {
    api::UserKeyCreateRequest req;
    req.name = "build server";
    req.expired_time = -1;
    auto created = run(create_user_key(*app_, token(), req));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->name, "build server");
    EXPECT_TRUE(created->editable_fingerprint);
    auto sent = requests()[requests().size() - 2];
    EXPECT_EQ(sent.body, R"({"name":"build server","expired_time":-1,"remain_quota":0,"unlimited_quota":false,)"
                         R"("model_limits_enabled":false,"model_limits":"","allow_ips":null,"group":"",)"
                         R"("cross_group_retry":false})");

    // Created, but the read-back is rate-limited: the user is told not to create it again.
    platform_.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"id":321,"name":"x","status":1,"group":""})")));
    platform_.server().enqueue(Reply::json(429, fakes::failure_json("slow down")).with_header("Retry-After", "5"));
    auto unclear = run(create_user_key(*app_, token(), req));
    EXPECT_EQ(unclear.error().to_json_text(),
              R"({"code":"RATE_LIMITED","message":"密钥已创建，但读取详情失败。请刷新列表，勿重复创建。","params":{"created_key_id":321}})");
}

TEST_F(UserKeyOps, SelectionFillsTheDefaultSlotAndDisablingOrDeletingClearsIt) {
    fakes::FakeUserKey second;
    second.id = 2;
    second.secret = "sk-second-user-key-abcdefghijklmnopqrstuvwx";
    second.name = "second";
    add_key(second);

    auto selected = run(select_user_key(*app_, token(), 2));
    ASSERT_TRUE(selected) << selected.error().display();
    EXPECT_EQ(*selected->key, "sk-sec…uvwx");
    auto s = settings_now();
    EXPECT_EQ(s.cli_key_id, 2);
    EXPECT_EQ(s.cli_key_source, "user");
    EXPECT_EQ(s.cli_key_masked, "sk-sec…uvwx");
    EXPECT_EQ(s.cli_key_subject, "user-1");
    EXPECT_EQ(app::read_cli_key(*app_)->view(), second.secret);

    // Disabling another key leaves the slot; the full update needs the version.
    auto first = run(resolve_personal_user_key(*app_, token(), 1)).value();
    auto edit = edit_of(first);
    edit.expected_fingerprint.reset();
    edit.name = "renamed";
    const auto before = platform_requests();
    EXPECT_EQ(run(update_user_key(*app_, token(), edit, false)).error().message(),
              "缺少密钥版本信息，请刷新详情后重新保存");
    EXPECT_EQ(platform_requests(), before + 1) << "only the current key was read";
    edit.expected_fingerprint = first.editable_fingerprint;
    auto renamed = run(update_user_key(*app_, token(), edit, false));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "renamed");
    // The same version again is now stale.
    EXPECT_EQ(run(update_user_key(*app_, token(), edit, false)).error().message(),
              "密钥已被其他客户端修改，请刷新后重新确认");

    // A status-only change sends the platform's current values with the new status.
    auto status_only = edit_of(*renamed);
    status_only.name = "ignored";
    status_only.status = 2;
    status_only.expected_fingerprint.reset();
    ASSERT_TRUE(run(update_user_key(*app_, token(), status_only, true)));
    EXPECT_EQ(last_target(), "PUT /api/app-account/keys?status_only=true");
    EXPECT_NE(requests().back().body.find(R"("name":"renamed")"), std::string::npos);
    EXPECT_EQ(settings_now().cli_key_id, 2) << "another key was disabled";

    // Disabling the selected key clears the slot and drops its cached value.
    auto chosen = run(resolve_personal_user_key(*app_, token(), 2)).value();
    auto disable = edit_of(chosen);
    disable.status = 2;
    ASSERT_TRUE(run(update_user_key(*app_, token(), disable, true)));
    EXPECT_FALSE(settings_now().cli_key_id);
    EXPECT_FALSE(app::read_cli_key(*app_));
    const settings::CredentialRef ref = user_key_credential_ref(AccountIdentity{issuer(), std::string("user-1")}, 2);
    EXPECT_FALSE(lookup_cached_user_key(*app_, ref, second.secret).value());

    // Deleting the selected key clears the slot too; another account's slot stays.
    auto enable = edit_of(run(resolve_personal_user_key(*app_, token(), 2)).value());
    enable.status = 1;
    ASSERT_TRUE(run(update_user_key(*app_, token(), enable, true)));
    ASSERT_TRUE(run(select_user_key(*app_, token(), 2)));
    ASSERT_TRUE(run(delete_user_key(*app_, token(), 2)));
    EXPECT_EQ(last_target(), "DELETE /api/app-account/keys/2");
    EXPECT_FALSE(settings_now().cli_key_id);
    EXPECT_EQ(run(select_user_key(*app_, token(), 2)).error().code(), ErrorCode::API_ERROR);
}

TEST_F(UserKeyOps, RefusalsOfSelectionAndDeletion) {
    fakes::FakeUserKey managed;
    managed.id = 3;
    managed.secret = "sk-managed-key-0000000000000000000000000";
    add_key(managed);
    // The fake has no application keys: script the record.
    auto app_key = R"({"id":3,"status":1,"name":"app","expired_time":-1,"unlimited_quota":true,"kind":"platform_application"})";
    platform_.server().enqueue(Reply::json(200, fakes::envelope_json(app_key)));
    EXPECT_EQ(run(select_user_key(*app_, token(), 3)).error().message(), "应用托管密钥应通过专用应用密钥操作管理");
    platform_.server().enqueue(Reply::json(200, fakes::envelope_json(app_key)));
    EXPECT_EQ(run(copy_user_key(*app_, token(), 3, clipboard())).error().message(),
              "应用托管密钥应通过专用应用密钥操作管理");
    EXPECT_TRUE(clipboard_.empty());

    struct Row {
        Reply reply;
        std::string expected;
    };
    std::vector<Row> rows;
    rows.push_back({Reply::json(429, fakes::failure_json("slow")).with_header("Retry-After", "0"),
                    R"({"code":"RATE_LIMITED","message":"slow","params":{"status":429,"retry_after_seconds":1}})"});
    rows.push_back({Reply::json(429, fakes::failure_json("slow")).with_header("Retry-After", "100000"),
                    R"({"code":"RATE_LIMITED","message":"slow","params":{"status":429,"retry_after_seconds":86400}})"});
    rows.push_back({Reply::empty(404),
                    R"({"code":"SCOPE_RECONSENT_REQUIRED","message":"user key management is not available on this deployment yet"})"});
    for (auto& row : rows) {
        platform_.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"id":3,"status":1,"name":"k"})")));
        platform_.server().enqueue(std::move(row.reply));
        EXPECT_EQ(run(delete_user_key(*app_, token(), 3)).error().to_json_text(), row.expected);
    }
    const auto before = platform_requests();
    EXPECT_EQ(run(delete_user_key(*app_, token(), 0)).error().message(), "invalid user key id");
    EXPECT_EQ(platform_requests(), before);
}

TEST_F(UserKeyOps, CopyRevealsAfreshAndPutsTheKeyOnlyOnTheClipboard) {
    ASSERT_TRUE(run(copy_user_key(*app_, token(), 1, clipboard())));
    ASSERT_EQ(clipboard_.size(), 1u);
    EXPECT_TRUE(clipboard_[0].starts_with("sk-"));
    ASSERT_TRUE(run(copy_user_key(*app_, token(), 1, clipboard())));
    std::size_t reveals = 0;
    for (const auto& r : requests()) reveals += r.target.ends_with("/key");
    EXPECT_EQ(reveals, 2u) << "every copy asks the platform";
    const settings::CredentialRef ref = user_key_credential_ref(AccountIdentity{issuer(), std::string("user-1")}, 1);
    EXPECT_TRUE(lookup_cached_user_key(*app_, ref, clipboard_[0]).value()) << "and keeps the key for the tools";

    auto failing = [](std::string_view) -> Status { return fail(ErrorCode::INTERNAL, "no display"); };
    EXPECT_EQ(run(copy_user_key(*app_, token(), 1, failing)).error().to_json_text(),
              R"({"code":"IO","message":"无法写入系统剪贴板"})");

    platform_.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"id":1,"status":1,"name":"k"})")));
    platform_.server().enqueue(Reply::json(429, fakes::failure_json("slow")).with_header("Retry-After", "30"));
    auto limited = run(copy_user_key(*app_, token(), 1, clipboard()));
    EXPECT_EQ(limited.error().param("retry_after_seconds")->as_i64(), 30);
    EXPECT_EQ(limited.error().param("operation")->as_str(), "personal_key_reveal");
    EXPECT_EQ(clipboard_.size(), 2u);
}

TEST_F(UserKeyOps, OptionsAreTheUnavailableFormWhereTheDeploymentHasNone) {
    auto options = run(get_user_key_options(*app_, token()));
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->available);
    platform_.set_key_options_json(std::nullopt);
    auto none = run(get_user_key_options(*app_, token()));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->available);
    EXPECT_EQ(none->unavailable_reason, "deployment_unsupported");
}
