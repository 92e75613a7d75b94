/*
 * Builds errors from codes, errno values, refusal reasons and failed parses, and checks their
 * code, message and JSON form. The JSON is compared as exact text, so order counts as well as
 * content: code, message, then params in the order they were first set. Other tests read that form
 * back with parse_error_json and follow failures through TRY to the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

using namespace kavex;

TEST(KavexError, JsonFormAndParams) {
    auto plain = new_error(ErrorCode::CONFIG_AMBIGUOUS, "配置不明确");
    // With no params set, the "params" member is left out rather than written as an empty object.
    EXPECT_EQ(plain.to_json_text(), R"({"code":"CONFIG_AMBIGUOUS","message":"配置不明确"})");

    auto e = new_error(ErrorCode::API_ERROR, "m").with_param("status", 500).with_param("field", "x").with_param(
        "status", json::Value(std::uint64_t{429}));
    // Setting "status" again replaces 500 with 429 but keeps its place ahead of "field";
    // with_param_str below follows the same rule.
    EXPECT_EQ(e.to_json_text(), R"({"code":"API_ERROR","message":"m","params":{"status":429,"field":"x"}})");
    auto reason = new_error(ErrorCode::IO, "m")
                      .with_param_str("reason", "a")
                      .with_param_str("x", "1")
                      .with_param_str("reason", "official_endpoint_unavailable");
    EXPECT_EQ(reason.to_json_text(),
              R"({"code":"IO","message":"m","params":{"reason":"official_endpoint_unavailable","x":"1"}})");
    // Ties both ends of the enum to their names: a code added before the first or after the last
    // changes one of these two results.
    EXPECT_EQ(new_error(static_cast<ErrorCode>(0), "").to_json_text(), R"({"code":"OIDC_DISABLED","message":""})");
    EXPECT_EQ(new_error(static_cast<ErrorCode>(kErrorCodeCount - 1), "").to_json_text(),
              R"({"code":"INTERNAL","message":""})");
    EXPECT_EQ(json::compact_text(clone_error(e).to_json()), e.to_json_text());
    EXPECT_EQ(json::compact_text(KavexError(e).to_invoke_value()), e.to_json_text());
}

TEST(KavexError, DisplayUsesCamelName) {
    EXPECT_EQ(new_error(ErrorCode::CODEX_RUNNING, "x").display(), "CodexRunning: x");
    // Each part between underscores keeps its first letter and is lowered after it, which is why
    // IO becomes "Io".
    EXPECT_EQ(error_code_camel(ErrorCode::OIDC_DISABLED), "OidcDisabled");
    EXPECT_EQ(error_code_camel(ErrorCode::CHATGPT_TOKEN_LEAK_RISK), "ChatgptTokenLeakRisk");
    EXPECT_EQ(error_code_camel(ErrorCode::IO), "Io");
    EXPECT_EQ(error_code_name(ErrorCode::INTERNAL), "INTERNAL");
    // The number itself is fixed here, so inserting or removing a code ahead of this one fails the
    // test.
    EXPECT_EQ(static_cast<int>(ErrorCode::CODEX_RUNNING), 36);
    for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
        auto c = static_cast<ErrorCode>(i);
        // Also catches two codes sharing a name, since the name can lead back to only one of them.
        EXPECT_EQ(error_code_from_name(error_code_name(c)), c);
    }
}

TEST(KavexError, IoAndJsonConversions) {
    // A full disk has a code of its own, while a missing file stays under IO. The message is the
    // system's text with the errno number appended, so the expected strings depend on the
    // platform.
    KavexError full = io_failure_from_errno(ENOSPC);
    EXPECT_EQ(full.code(), ErrorCode::DISK_FULL);
    EXPECT_EQ(full.message(), "No space left on device (os error 28)");
    KavexError missing = io_failure_from_errno(ENOENT);
    EXPECT_EQ(missing.code(), ErrorCode::IO);
    EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
    KavexError plain = io_failure_plain("unexpected end of file");
    EXPECT_EQ(plain.code(), ErrorCode::IO);

    // A parse failure arrives as INTERNAL with its position in the message; the single "{" puts
    // the end of input at column 1.
    KavexError decoded = json::parse_json_value("{").error();
    EXPECT_EQ(decoded.code(), ErrorCode::INTERNAL);
    EXPECT_EQ(decoded.message(), "EOF while parsing an object at line 1 column 1");
}

TEST(KavexError, RefusalsCarryWhatHappenedByName) {
    const KavexError refused = refuse("名称不能为空。", RefusalReason::input_invalid).error();
    EXPECT_EQ(refused.to_json_text(),
              R"({"code":"CONFIG_AMBIGUOUS","message":"名称不能为空。","params":{"reason":"input_invalid"}})");
    EXPECT_EQ(refused.reason(), "input_invalid");
    EXPECT_EQ(parse_error_json(refused.to_json_text())->reason(), "input_invalid");
    // An error without a reason gives an empty string, and so does one whose "reason" is a number:
    // it is not converted to text.
    EXPECT_EQ(ambiguous_error("m").reason(), "");
    EXPECT_EQ(new_error(ErrorCode::IO, "m").with_param("reason", 1).reason(), "");

    const KavexError away = refuse_unreachable("无法连接 GitHub。", "api.github.com").error();
    EXPECT_EQ(away.to_json_text(), R"({"code":"CONFIG_AMBIGUOUS","message":"无法连接 GitHub。","params":)"
                                   R"({"reason":"source_unreachable","host":"api.github.com"}})");
    // A later reason replaces the first in its place.
    KavexError twice = refusal_error("m", RefusalReason::busy).with_param_str("x", "1");
    // Called for its effect on twice itself; the returned value is not used.
    twice.with_reason(RefusalReason::not_found);
    EXPECT_EQ(twice.to_json_text(),
              R"({"code":"CONFIG_AMBIGUOUS","message":"m","params":{"reason":"not_found","x":"1"}})");

    // The window's table is keyed by these names: each one once, in the wire's form.
    std::set<std::string_view> names;
    // The casts rely on the reasons running from 0 to kRefusalReasonCount - 1 without gaps. The
    // set stores views, so the names must outlive the loop.
    for (std::size_t i = 0; i < kRefusalReasonCount; ++i) {
        const std::string_view name = refusal_reason_name(static_cast<RefusalReason>(i));
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
            << name;
    }
}

TEST(KavexError, ReadsItsJsonFormBack) {
    // Members may come in any order, and an unknown one such as "other" is ignored.
    auto e = parse_error_json(R"({"message":"m","code":"IO","other":1})").value();
    EXPECT_EQ(e.code(), ErrorCode::IO);
    EXPECT_TRUE(e.params().empty());
    auto p = parse_error_json(R"({"code":"RATE_LIMITED","message":"m","params":{"b":1,"a":2}})").value();
    // "b" stays first as written; params are not sorted by key.
    EXPECT_EQ(p.params().at_index(0).first, "b");
    EXPECT_FALSE(parse_error_json(R"({"code":"NOPE","message":"m"})").has_value());
    // A repeated "code" is refused even when both values agree, unlike a repeated param set on an
    // error.
    EXPECT_FALSE(parse_error_json(R"({"code":"IO","code":"IO","message":"m"})").has_value());
    EXPECT_FALSE(parse_error_json(R"({"code":"IO"})").has_value());
    EXPECT_EQ(error_from_value(e.to_json()).value(), e);
}

namespace {
Result<int> half(int v) {
    // A negative odd number leaves -1, which also counts as true, so it fails too.
    if (v % 2) return fail(ErrorCode::CONFIG_AMBIGUOUS, "odd");
    return v / 2;
}
// TRY yields the inner value, or returns the inner failure from quarter before the outer half
// runs.
Result<int> quarter(int v) { return half(TRY(half(v))); }
Result<json::Value> parse(std::string_view t) { return TRY(json::parse_json_value(t)); }
}  // namespace

TEST(KavexError, TryPropagates) {
    EXPECT_EQ(quarter(8).value(), 2);
    // 6 halves to 3, so the inner call succeeds and the outer half refuses 3. The failure that TRY
    // itself hands on is the one from parse below.
    EXPECT_EQ(quarter(6).error().message(), "odd");
    EXPECT_EQ(parse("[").error().code(), ErrorCode::INTERNAL);
}
