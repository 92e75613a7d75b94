/*
 * Checks the exact JSON text that command results become, first as bare bodies and then inside the
 * reply envelope with its ok flag. Small record types cover number formats, optional fields and
 * empty containers, and one helper folds a body or an encoding error into a single string, so both
 * outcomes are compared as text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/result.hpp"

using namespace kavex;
using namespace kavex::commands;

namespace {

struct Numbers {
    std::uint64_t big = 0;
    std::int64_t small = 0;
    std::vector<double> floats;
    static auto json_record() {
        return json::record<Numbers>("Numbers", json::lenient, json::field("big", &Numbers::big),
                                     json::field("small", &Numbers::small), json::field("floats", &Numbers::floats));
    }
};

// Both fields drop out when empty, so a default Sparse encodes as "{}" and not as two nulls.
struct Sparse {
    std::optional<std::string> note;
    std::optional<std::string> hint;
    static auto json_record() {
        return json::record<Sparse>("Sparse", json::lenient, json::field("note", &Sparse::note).omit_when_none(),
                                    json::field("hint", &Sparse::hint).omit_when_none());
    }
};

// Mixes the two treatments of an empty optional: a has omit_when_none and vanishes, while b lacks
// it and is written as null.
struct Kept {
    std::optional<std::string> a;
    std::optional<std::string> b;
    std::string c;
    static auto json_record() {
        return json::record<Kept>("Kept", json::lenient, json::field("a", &Kept::a).omit_when_none(),
                                  json::field("b", &Kept::b), json::field("c", &Kept::c));
    }
};

// The error branch keeps a failed encode from being dereferenced and puts its message into the
// mismatch.
std::string body(const Encoded& e) { return e ? *e : "error: " + e.error(); }

}  // namespace

TEST(ResultEncoding, CompactBodiesByTheWriterConventions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The largest unsigned and smallest signed 64-bit values must come out digit for digit, which
    // a detour through double would spoil. Whole doubles keep ".0", 0.00001 stays decimal while
    // 0.000001 turns into 1e-6, and NaN, which JSON cannot express, becomes null.
    EXPECT_EQ(body(encode_response(Numbers{18446744073709551615ull, std::numeric_limits<std::int64_t>::min(),
                                           {0.6, 15.0, 1e16, 0.00001, 0.000001, nan, 1.5e-7}})),
              R"({"big":18446744073709551615,"small":-9223372036854775808,)"
              R"("floats":[0.6,15.0,1e16,0.00001,1e-6,null,1.5e-7]})");
    EXPECT_EQ(body(encode_response(Sparse{})), "{}");
    EXPECT_EQ(body(encode_response(Kept{std::nullopt, std::nullopt, "x"})), R"({"b":null,"c":"x"})");
    EXPECT_EQ(body(encode_response(std::vector<Kept>{})), "[]");
    EXPECT_EQ(body(encode_null()), "null");
    EXPECT_EQ(body(encode_response(std::string("\x01\x1f/\x7f\t"))), R"("\u0001\u001f/)"
                                                                      "\x7f"
                                                                      R"(\t")");
    // Text that is not UTF-8 would give the page a body it cannot read.
    EXPECT_EQ(body(encode_response(std::string("a\xc3"))), "error: string contains invalid UTF-8 characters");
}

TEST(ResultEncoding, RepliesSettleWithBodyErrorObjectOrWriterText) {
    auto ok = reply_with(Result<std::vector<std::string>>(std::vector<std::string>{"a"}));
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.envelope_text(), R"({"ok":true,"value":["a"]})");

    auto error = reply_with(Result<int>(std::unexpected(KavexError(ErrorCode::CODEX_RUNNING, "Codex 正在运行"))));
    EXPECT_EQ(error.envelope_text(), R"({"ok":false,"value":{"code":"CODEX_RUNNING","message":"Codex 正在运行"}})");

    // The byte 0xff never occurs in UTF-8, so the error object itself cannot be written. The reply
    // still settles as a failure, with the writer's message as a plain string in place of the
    // object.
    auto unwritable = reply_with(Status(std::unexpected(KavexError(ErrorCode::IO, "bad \xff name"))));
    EXPECT_EQ(unwritable.envelope_text(), R"({"ok":false,"value":"JSON error: string contains invalid UTF-8 characters"})");
}
