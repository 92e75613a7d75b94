// The usual request head reader: what it reads and how, and what it leaves
// to the general parser. That the two read a head alike is checked over
// generated heads by the proxy fuzz harness (usual_head_agrees).

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "proxy/request_head.hpp"

using namespace kavex::proxy;

namespace {

// Each field line in `fields` must bring its own CRLF, because the last CRLF added here is the
// blank line that ends the head. With no fields the result is the start line and that blank line.
std::string head(std::string_view fields, std::string_view line = "POST /codex/v1/responses HTTP/1.1") {
    return std::string(line) + "\r\n" + std::string(fields) + "\r\n";
}

}  // namespace

TEST(RequestHead, UsualHeadsAreReadInOnePass) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* method;
        const char* target;
        // Major and minor digit run together: 11 is HTTP/1.1 and 10 is HTTP/1.0.
        int version;
        // No value means that the head has no Content-Length; a length of 0 that was sent is a
        // value of its own.
        std::optional<std::uint64_t> length;
        // In the order the reader gives, which can differ from the order sent: a repeated name
        // moves up beside its first, matched without regard to case. beta, other, Beta, other
        // comes out as beta, Beta, other, other, each with its own spelling.
        std::vector<HeaderView> fields;
    } cases[] = {
        {"a client's request",
         head("Host: 127.0.0.1:15721\r\nContent-Type: application/json\r\nAuthorization: Bearer t\r\nContent-Length: "
              "56\r\n"),
         "POST", "/codex/v1/responses", 11, 56,
         {{"Host", "127.0.0.1:15721"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer t"},
          {"Content-Length", "56"}}},
        {"a repeated name joins its first",
         head("openai-beta: one\r\nX-Other: o\r\nOpenAI-Beta: two\r\nx-other: p\r\n"), "POST", "/codex/v1/responses",
         11, std::nullopt,
         {{"openai-beta", "one"}, {"OpenAI-Beta", "two"}, {"X-Other", "o"}, {"x-other", "p"}}},
        {"values lose their blanks, may be empty and above ASCII",
         head("X-Padded: \t padded \t\r\nX-Empty:\r\nX-Blank:   \r\nX-Text: caf\xc3\xa9 \"quoted\" (x)\r\n"), "POST",
         "/codex/v1/responses", 11, std::nullopt,
         {{"X-Padded", "padded"}, {"X-Empty", ""}, {"X-Blank", ""}, {"X-Text", "caf\xc3\xa9 \"quoted\" (x)"}}},
        {"HTTP/1.0, a Connection of one token, an empty body",
         head("Connection: keep-alive\r\nContent-Length: 0\r\n", "GET /x?q=%20&r=\xc3\xa9 HTTP/1.0"), "GET",
         "/x?q=%20&r=\xc3\xa9", 10, 0, {{"Connection", "keep-alive"}, {"Content-Length", "0"}}},
        {"no field at all", head("", "M-SEARCH * HTTP/1.1"), "M-SEARCH", "*", 11, std::nullopt, {}},
        {"the longest length", head("content-LENGTH: 18446744073709551615\r\n"), "POST", "/codex/v1/responses", 11,
         18446744073709551615ull, {{"content-LENGTH", "18446744073709551615"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What follows the head (a body, the next request) is not read.
        const std::string bytes = c.bytes + "{\"input\":1}POST / HTTP/1.1\r\n";
        // Declared before the fields and the head so that it outlives them, since their views
        // point into its memory.
        std::pmr::monotonic_buffer_resource arena;
        std::vector<HeaderView> fields;
        RequestHead h;
        ASSERT_TRUE(read_usual_request_head(bytes, arena, fields, h));
        EXPECT_EQ(h.method, c.method);
        EXPECT_EQ(h.target, c.target);
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.content_length, c.length);
        // The size runs through the blank line and stops before the bytes appended above, so it is
        // also the offset at which the body starts.
        EXPECT_EQ(h.size, c.bytes.size());
        EXPECT_EQ(fields, c.fields);
        // The views are of the arena's copy, not of the bytes read.
        for (const auto& [n, v] : fields) {
            // Addresses are compared because equal text would not tell whose memory a view points
            // to.
            EXPECT_FALSE(n.data() >= bytes.data() && n.data() < bytes.data() + bytes.size());
            EXPECT_FALSE(v.data() >= bytes.data() && v.data() < bytes.data() + bytes.size());
        }
    }
}

TEST(RequestHead, EveryOtherHeadIsLeftToTheGeneralParser) {
    // The length 18446744073709551616 is one more than 64 bits can hold, while the value just
    // below it is read by the test above. The literal with `\x01` is split in two because the `b`
    // after it would otherwise be taken as another hex digit.
    const std::string cases[] = {
        head("X-Folded: a\r\n b\r\n"),
        head("X-Folded: a\r\n\tb\r\n"),
        head("Transfer-Encoding: chunked\r\n"),
        head("Content-Length: 5\r\nContent-Length: 5\r\n"),
        head("Content-Length: 5, 5\r\n"),
        head("Content-Length: +5\r\n"),
        head("Content-Length:\r\n"),
        head("Content-Length: 18446744073709551616\r\n"),
        head("Content-Length: 5 5\r\n"),
        head("Connection: keep-alive, Upgrade\r\n"),
        head("Proxy-Connection: a b\r\n"),
        head("Upgrade: websocket\r\nConnection: Upgrade\r\n"),
        head("", "POST /codex/v1/responses HTTP/2.0"),
        head("", "POST /codex/v1/responses http/1.1"),
        head("", "POST /codex/v1/responses HTTP/1.1 "),
        head("", "POST  /codex/v1/responses HTTP/1.1"),
        head("", "P@ST /codex/v1/responses HTTP/1.1"),
        head("", "POST /codex/v1/\x7fresponses HTTP/1.1"),
        head(" X-Lead: blank\r\n"),
        head("X Name: v\r\n"),
        head(": v\r\n"),
        head("X-Control: a\x01" "b\r\n"),
        head("X-Del: a\x7f\r\n"),
        "POST / HTTP/1.1\nHost: x\n\n",
        "POST / HTTP/1.1\r\nHost: x\r\n\n",
        "POST / HTTP/1.1\r\nHost: x\r\r\n\r\n",
        // Not whole yet.
        "POST / HTTP/1.1\r\nHost: x\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\n\r",
        "POST / HTTP/1.1\r\nHost:",
        "POST /",
        "",
        head("X-Long: " + std::string(kUsualHeadLimit, 'x') + "\r\n"),
    };
    for (const auto& bytes : cases) {
        // Cut to 80 bytes because the last head is longer than kUsualHeadLimit.
        SCOPED_TRACE(bytes.substr(0, 80));
        std::pmr::monotonic_buffer_resource arena;
        // The list starts with a stale field, so the test sees that a refusal clears it and does
        // not merely leave it untouched.
        std::vector<HeaderView> fields{{"stale", "field"}};
        RequestHead h;
        EXPECT_FALSE(read_usual_request_head(bytes, arena, fields, h));
        EXPECT_TRUE(fields.empty());
    }
}

TEST(RequestHead, KeepAliveIsAskedByTheFirstConnectionFieldAndTheVersion) {
    struct Case {
        std::vector<HeaderView> fields;
        int version;
        bool kept;
    } cases[] = {
        {{}, 11, true},
        {{}, 10, false},
        {{{"Connection", "close"}}, 11, false},
        {{{"connection", "Upgrade, CLOSE"}}, 11, false},
        {{{"Connection", "keep-alive"}, {"Connection", "close"}}, 11, true},
        {{{"Connection", "Keep-Alive"}}, 10, true},
        {{{"Proxy-Connection", "close"}}, 11, true},
    };
    // Only the first Connection field decides, so keep-alive stands although a second field says
    // close. Inside that field a `close` counts anywhere in the list and in any case. Without the
    // field 1.1 keeps the connection and 1.0 does not, and Proxy-Connection has no say.
    for (const auto& c : cases) EXPECT_EQ(keep_alive_asked(c.fields, c.version), c.kept);
}
