// The automatic key against the fake platform: its vault record through
// creation, lost replies, refusals and older records, and the choice of the
// key that tools share.

#include <boost/asio/use_future.hpp>

#include "account/auto_key.hpp"
#include "account/cli_key_slot.hpp"
#include "key_harness.hpp"

using namespace kavex;
using namespace kavex::account;
using namespace kavex::account::keytest;
using fakes::Reply;

namespace {

// Runs the automatic key for one fixed account and reads its vault record directly, so a test can
// check the state left between runs as well as the returned key.
class AutoKey : public KeyHarness {
protected:
    AccountIdentity identity() { return AccountIdentity{issuer(), std::string("user-1")}; }
    // The vault entry's name is derived from the account and the tool set together, so tests must
    // pass the same tools here as to ensure().
    std::string handle(const std::vector<std::string>& tools = {"codex"}) {
        return digest_string_set(identity(), tools).value();
    }
    // An absent entry gives nullopt; a vault error makes value() throw, so it can't be mistaken
    // for a deleted record.
    std::optional<std::string> record(const std::vector<std::string>& tools = {"codex"}) {
        auto v = vault_get(*app_->vault, handle(tools)).value();
        return v ? std::optional<std::string>(v->str()) : std::nullopt;
    }
    Result<ResolvedToolKey> ensure(std::vector<std::string> tools = {"codex"}) {
        return run(ensure_auto_user_key(*app_, token(), std::move(tools)));
    }
    // Matches by prefix: "/api/app-account/keys?p=" counts listing pages only, while
    // "/api/app-account/keys" also takes in longer paths below it.
    std::size_t count(std::string_view method, std::string_view target_start) {
        std::size_t n = 0;
        for (const auto& r : requests()) n += r.method == method && r.target.starts_with(target_start);
        return n;
    }
    // The id is part of the secret, so keys made with different ids never share one.
    fakes::FakeUserKey auto_key(std::int64_t id, std::string name = "Kavex Auto") {
        fakes::FakeUserKey k;
        k.id = id;
        k.secret = "sk-auto-" + std::to_string(id) + "-0123456789abcdefghijklmnop";
        k.name = std::move(name);
        k.group = "auto";
        return k;
    }
};

}  // namespace

TEST_F(AutoKey, CreatesOnceThenReusesTheRecordedKey) {
    auto first = ensure();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->key->name, "Kavex Auto");
    EXPECT_EQ(first->key->group, "auto");
    EXPECT_EQ(first->credential, (settings::CredentialRef{"user", issuer(), "user-1", first->key->id, std::nullopt}));
    EXPECT_EQ(record(), "ready:" + std::to_string(first->key->id));
    const auto created = requests();
    auto post = std::find_if(created.begin(), created.end(), [](auto& r) { return r.method == "POST"; });
    ASSERT_NE(post, created.end());
    EXPECT_EQ(post->body, R"({"name":"Kavex Auto","expired_time":-1,"remain_quota":0,"unlimited_quota":true,)"
                          R"("model_limits_enabled":false,"model_limits":"","allow_ips":null,"group":"auto",)"
                          R"("cross_group_retry":false})");

    const auto before = platform_requests();
    // Naming codex twice must lead to the same record as naming it once, because the handle stands
    // for a set.
    auto again = ensure({"codex", "codex"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key->id, first->key->id);
    EXPECT_EQ(platform_requests(), before + 1) << "one read of the recorded key, no listing";
    EXPECT_EQ(count("POST", "/api/app-account/keys"), 1u);

    // Another tool set has a record of its own.
    ASSERT_TRUE(ensure({"claude", "codex"}));
    EXPECT_EQ(count("POST", "/api/app-account/keys"), 2u);
    // The tools are in the other order, yet this finds the key just created for claude and codex.
    // It is called #2 because the first key already holds the plain name.
    EXPECT_EQ(ensure({"codex", "claude"})->key->name, "Kavex Auto #2");
}

TEST_F(AutoKey, ALostCreationReplyIsAdoptedNextTimeAndNeverCreatedTwice) {
    // Short enough that the hanging reply below ends quickly as a network failure.
    set_client_timeout(std::chrono::milliseconds(300));
    // Queued replies are used up in request order, so they must follow the order in which a run
    // calls the platform: first the key listing, here empty, then the creation.
    platform_.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"page":1,"page_size":100,"total":0,"items":[]})")));
    platform_.server().enqueue(Reply::hanging());
    auto lost = ensure();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code(), ErrorCode::NETWORK_UNREACHABLE);
    EXPECT_EQ(record(), "pending:Kavex Auto") << "written before the request, kept after it";

    // The platform did make it: the next run adopts it instead of creating one.
    set_client_timeout(std::chrono::milliseconds(5000));
    // Stands for the key made behind the lost reply: its name equals the one in the pending record
    // and its group is auto, which is what adoption looks for.
    add_key(auto_key(500));
    // Taken after the lost run, so it already includes that run's POST; an unchanged count
    // afterwards shows that adoption sent no second one.
    const auto posts = count("POST", "/api/app-account/keys");
    auto adopted = ensure();
    ASSERT_TRUE(adopted) << adopted.error().display();
    EXPECT_EQ(adopted->key->id, 500);
    EXPECT_EQ(record(), "ready:500");
    EXPECT_EQ(count("POST", "/api/app-account/keys"), posts);

    // Two keys that could be the lost one: nothing is guessed.
    ASSERT_TRUE(vault_put(*app_->vault, handle(), "pending:Kavex Auto"));
    // Keys 500 and 501 now both fit the pending name, so the run must stop with an error instead
    // of picking one.
    add_key(auto_key(501));
    EXPECT_EQ(ensure().error().message(),
              "上次 auto 密钥创建结果尚未确认，已避免重复创建。请刷新密钥列表后重试，或手动选择已有密钥。");
    // A name that is not in the auto group does not count; an empty name adopts only an empty name.
    ASSERT_TRUE(vault_put(*app_->vault, handle(), "pending:"));
    EXPECT_EQ(ensure().error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    // A ready record with id zero, one with a non-numeric id, and text of no known form. Each is
    // refused and must stay in the vault unchanged, not be replaced by a new key.
    for (auto bad : {"ready:0", "ready:x", "something"}) {
        ASSERT_TRUE(vault_put(*app_->vault, handle(), bad));
        EXPECT_EQ(ensure().error().message(), "本机自动密钥记录无效，请手动选择已有密钥。") << bad;
        EXPECT_EQ(record(), bad);
    }
}

TEST_F(AutoKey, RefusalsDeleteThePendingRecordAndOtherFailuresKeepIt) {
    platform_.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"page":1,"page_size":100,"total":0,"items":[]})")));
    platform_.server().enqueue(Reply::json(422, fakes::failure_json("group not allowed")));
    auto refused = ensure();
    EXPECT_EQ(refused.error().code(), ErrorCode::API_ERROR);
    EXPECT_FALSE(record()) << "certainly not created: the record goes";

    // The refusal above removed the record, so this run begins with a listing again and needs its
    // own pair of replies.
    platform_.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"page":1,"page_size":100,"total":0,"items":[]})")));
    platform_.server().enqueue(Reply::json(502, "<html>bad gateway</html>"));
    ASSERT_FALSE(ensure());
    EXPECT_EQ(record(), "pending:Kavex Auto") << "a 502 may have created it";

    // A created number that is not usable.
    ASSERT_TRUE(vault_delete(*app_->vault, handle()));
    // The 502 left a pending record, which would send this run down the adoption path; deleting it
    // first makes the two queued replies meet a listing and a creation.
    platform_.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"page":1,"page_size":100,"total":0,"items":[]})")));
    // The reply is a success, but ids start at 1, so the run cannot tell which key was made and
    // has to keep the pending record.
    platform_.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"id":0,"name":"Kavex Auto"})")));
    EXPECT_EQ(ensure().error().message(), "平台未返回有效的 auto 密钥编号，请刷新后确认创建结果。");
    EXPECT_EQ(record(), "pending:Kavex Auto");

    // A read-back in the wrong group leaves the bare number; the next run trusts that number.
    ASSERT_TRUE(vault_delete(*app_->vault, handle()));
    fakes::FakeUserKey wrong = auto_key(600);
    wrong.group = "default";
    add_key(wrong);
    // Only the listing and the creation are queued. The read-back that follows reaches the fake's
    // own key 600, whose group is default although the creation reply said auto.
    platform_.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"page":1,"page_size":100,"total":0,"items":[]})")));
    platform_.server().enqueue(Reply::json(200, fakes::envelope_json(R"({"id":600,"name":"Kavex Auto","group":"auto"})")));
    EXPECT_EQ(ensure().error().code(), ErrorCode::API_KEY_INVALID);
    EXPECT_EQ(record(), "600");
    // The key is still in the default group, so this succeeds only because a bare number is
    // accepted without the group check that failed above; the record is then rewritten in the
    // ready form.
    EXPECT_EQ(ensure()->key->id, 600);
    EXPECT_EQ(record(), "ready:600");

    store_session(std::nullopt);
    EXPECT_EQ(ensure().error().to_json_text(), R"({"code":"AUTH_FAILED","message":"请登录后继续自动配置。"})");
}

TEST_F(AutoKey, OlderRecordsCarryOverAndNamesAvoidCollisions) {
    // This older name is built from the account alone, with no tool set in it.
    const std::string older = digest_auto_key_scope(identity()).value();
    ASSERT_TRUE(vault_put(*app_->vault, older, "ready:1"));
    auto carried = ensure();
    ASSERT_TRUE(carried) << carried.error().display();
    EXPECT_EQ(carried->key->id, 1);
    // The value was copied to the tool set's own entry, so later runs for codex no longer depend
    // on the older one.
    EXPECT_EQ(record(), "ready:1");
    EXPECT_EQ(vault_get(*app_->vault, older).value()->view(), "ready:1") << "the older entry is left alone";

    // The older entry is per account: every tool set without a record of its own reads it.
    EXPECT_EQ(ensure({"gemini"})->key->id, 1);
    // Without this, antigravity would also pick up key 1 through the older entry and no new name
    // would be chosen.
    ASSERT_TRUE(vault_delete(*app_->vault, older));
    // These two names differ from the plain name and its #2 only in case and outer spaces. Both
    // still count as taken, which makes #3 the first free name.
    add_key(auto_key(700, " kavex AUTO "));
    add_key(auto_key(701, "KAVEX AUTO #2"));
    auto named = ensure({"antigravity"});
    ASSERT_TRUE(named);
    EXPECT_EQ(named->key->name, "Kavex Auto #3");
}

TEST_F(AutoKey, OverlappingRunsCreateOneKeyAndTheListingStopsAfterItsPageLimit) {
    // Both runs are started before either is waited for, so they can overlap on the empty record;
    // calling ensure() twice would run them one after the other.
    auto a = async::asio::co_spawn(runtime_.executor(), ensure_auto_user_key(*app_, token(), {"codex"}),
                                   async::asio::use_future);
    auto b = async::asio::co_spawn(runtime_.executor(), ensure_auto_user_key(*app_, token(), {"codex"}),
                                   async::asio::use_future);
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->key->id, rb->key->id);
    // Equal ids alone could also come from adopting a key afterwards; the single POST shows that
    // the second run waited for or found the first one's result.
    EXPECT_EQ(count("POST", "/api/app-account/keys"), 1u);

    // A platform whose total never ends.
    ASSERT_TRUE(vault_delete(*app_->vault, handle()));
    // Every request gets the same page, so the listing sees one distinct id against a total of
    // 100000000 and can end only at its page limit.
    platform_.server().set_handler([](const fakes::RecordedRequest&) {
        return Reply::json(200, fakes::envelope_json(
                                    R"({"page":1,"page_size":1,"total":100000000,"items":[{"id":9,"name":"x"}]})"));
    });
    EXPECT_EQ(ensure().error().message(), "密钥列表分页不完整，已停止自动创建，请刷新后重试。");
    // The request log still holds the overlapping runs: the one page beyond the limit is the
    // listing made before their single creation.
    EXPECT_EQ(count("GET", "/api/app-account/keys?p="), kAutoKeyListingPageLimit + 1u);
}

TEST_F(AutoKey, SharedToolKeyPrefersSavedThenDefaultThenAutomatic) {
    // An empty tool list is refused just like a tool name that is not supported.
    EXPECT_EQ(run(resolve_shared_tool_key(*app_, token(), {})).error().message(), "请选择有效的编程工具");
    EXPECT_EQ(run(resolve_shared_tool_key(*app_, token(), {"opencode"})).error().message(), "请选择有效的编程工具");

    // The default key of this account.
    ASSERT_TRUE(run(set_cli_key(*app_, SecretString("sk-default-cli-0000000000000"), std::string("cli"), 44,
                                identity())));
    keep_secrets({"sk-default-cli-0000000000000"});
    auto by_default = run(resolve_shared_tool_key(*app_, token(), {"codex", "claude"}));
    ASSERT_TRUE(by_default) << by_default.error().display();
    EXPECT_EQ(by_default->credential.source, "cli");
    // The default key comes back as a credential without a key record, so callers must not expect
    // the record to be there for this source.
    EXPECT_FALSE(by_default->key);

    // Saved keys of the tools win; two different ones are refused.
    runtime_.block_on([](app::App& app, std::string issuer) -> async::Task<void> {
        // The write guard is released when this coroutine ends, before the next call needs the
        // settings. The app and issuer are parameters because a coroutine keeps those in its
        // frame, unlike a lambda's captures.
        auto s = co_await app.settings.write();
        s->configuration_keys["codex"] = settings::CredentialRef{"user", issuer, "user-1", 1, std::nullopt};
        // The tool passed as claude has its saved key under claude_code; the conflict checked
        // below depends on that mapping.
        s->configuration_keys["claude_code"] = settings::CredentialRef{"user", issuer, "user-1", 2, std::nullopt};
        // Belongs to another subject on the same issuer, so it must count as not saved for user-1.
        s->configuration_keys["gemini"] = settings::CredentialRef{"user", issuer, "someone-else", 3, std::nullopt};
    }(*app_, issuer()));
    // If gemini's foreign entry counted, keys 1 and 3 would conflict; with it ignored, codex's key
    // 1 is the only candidate.
    auto saved = run(resolve_shared_tool_key(*app_, token(), {"codex", "gemini"}));
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(saved->credential.id, 1);
    ASSERT_TRUE(saved->key);
    EXPECT_EQ(run(resolve_shared_tool_key(*app_, token(), {"codex", "claude"})).error().message(),
              "所选工具保存了不同密钥，请分别配置，或明确选择本次共用的密钥。");

    // Nothing of this account saved and no default: the automatic key.
    ASSERT_TRUE(run(set_cli_key(*app_, std::nullopt, std::nullopt, std::nullopt, std::nullopt)));
    // Gemini has only the other subject's saved key and the default was just cleared, so both
    // earlier choices fall through.
    auto automatic = run(resolve_shared_tool_key(*app_, token(), {"gemini"}));
    ASSERT_TRUE(automatic) << automatic.error().display();
    EXPECT_EQ(automatic->key->group, "auto");
}
