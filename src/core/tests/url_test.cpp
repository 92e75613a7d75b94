/*
 * Checks the URL parser by comparing serialised results, or error texts, with expected strings
 * held in tables, first for absolute URLs of special and other schemes and then for references
 * resolved against a base. Later tests read single components, change a URL through its setters
 * and check its href afterwards, and cover the free functions for form encoding, percent-encoding
 * and file paths. The last test runs a large set of inputs through both routes of the parser and
 * requires equal results. The tests share no state; each builds its own URLs through the small
 * helpers at the top.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kavex;
using url::HostKind;
using url::ParseError;
using url::Url;

namespace {

// The serialisation, or "FAIL: " and the parser's text.
std::string href_of(std::string_view input) {
    // Turning a failure into text lets one table hold good and bad inputs side by side, and a
    // wrong error kind shows up as a plain string difference.
    auto u = Url::parse(input);
    if (!u) return "FAIL: " + std::string(url::parse_error_text(u.error()));
    return u->href();
}

Url must_parse(std::string_view input) {
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a Url. After a failure the caller gets a default Url and the test runs on.
    auto u = Url::parse(input);
    EXPECT_TRUE(u) << input;
    return u ? *u : Url();
}

// The views point at string literals, which live as long as the program, so a Case can be copied
// freely.
struct Case {
    std::string_view input;
    std::string_view expected;  // href, or "FAIL: " and the message
};

void check_table(const std::vector<Case>& cases) {
    // EXPECT lets the remaining rows run after a mismatch, so one run lists all the rows that
    // differ.
    for (const auto& c : cases) EXPECT_EQ(href_of(c.input), c.expected) << "input: " << c.input;
}

}  // namespace

// The rows rest on a few steps. A port is read as a number before it is compared with the default,
// so "0443" is 443 and is dropped for https. Dot segments work on a stack: in "/a/./b/../c" the
// "." is skipped, "b" is pushed and popped again, and "/a/c" is left. A final ".." or "." leaves
// an empty last segment, which is why "/a/b/.." ends as "/a/" with its slash.
TEST(Url, SpecialSchemesNormalise) {
    check_table({
        // scheme and host lower-cased, default ports dropped, empty path "/"
        {"HTTPS://API.Example.COM", "https://api.example.com/"},
        {"https://api.example.com:443/", "https://api.example.com/"},
        {"https://api.example.com:0443/x", "https://api.example.com/x"},
        {"https://api.example.com:8443", "https://api.example.com:8443/"},
        {"http://h:80/", "http://h/"},
        {"http://h:443/", "http://h:443/"},
        {"ws://h:80/", "ws://h/"},
        {"wss://H:443/socket", "wss://h/socket"},
        {"ftp://h:21/", "ftp://h/"},
        {"https://h:65535/", "https://h:65535/"},
        // C0 controls and spaces trimmed, tab and newline removed anywhere
        {"  \x01https://h/a\x1f ", "https://h/a"},
        {"ht\ttps://exa\nmple.com/p\r/q", "https://example.com/p/q"},
        // backslash as slash, any number of slashes after a special scheme
        {"https:\\\\h\\a\\b", "https://h/a/b"},
        {"https:h/x", "https://h/x"},
        {"https:////h/x", "https://h/x"},
        // dot segments, also percent-encoded ones
        {"https://h/a/./b/../c", "https://h/a/c"},
        {"https://h/a/%2e/b/%2E%2e/c", "https://h/a/c"},
        {"https://h/a/b/..", "https://h/a/"},
        {"https://h/../../x", "https://h/x"},
        {"https://h/a/.", "https://h/a/"},
        {"https://h/v1//", "https://h/v1//"},
        // userinfo, percent-encoded with the userinfo set; an empty password is dropped
        {"https://user:pa ss@h/", "https://user:pa%20ss@h/"},
        {"https://user:@h/", "https://user@h/"},
        {"https://:secret@h/", "https://:secret@h/"},
        {"https://a@b@h/", "https://a%40b@h/"},
        {"https://a:b:c@h/", "https://a:b%3Ac@h/"},
        // an earlier "@" belongs to the password, or to the name before any ":"
        {"https://a:b@c@h/", "https://a:b%40c@h/"},
        {"https://user@h:8080@x/", "https://user%40h:8080@x/"},
        // path, query and fragment percent-encode sets
        {"https://h/a b\"<>`{}|^é", "https://h/a%20b%22%3C%3E%60%7B%7D|^%C3%A9"},
        {"https://h/?a b\"#<>'`", "https://h/?a%20b%22#%3C%3E'%60"},
        {"https://h/?a b\"<>'`{}", "https://h/?a%20b%22%3C%3E%27`{}"},
        {"https://h/#a b\"<>`{}'#", "https://h/#a%20b%22%3C%3E%60{}'#"},
        {"https://h/%zz%4", "https://h/%zz%4"},
        // empty query and fragment are kept
        {"https://h?", "https://h/?"},
        {"https://h#", "https://h/#"},
        {"https://h/?#", "https://h/?#"},
        // invalid bytes read as U+FFFD
        {"https://h/\xff", "https://h/%EF%BF%BD"},
        // a tab between the halves of a sequence does not join them
        {"https://h/\xc3\t\xbc", "https://h/%EF%BF%BD%EF%BF%BD"},
    });
}

// In an IPv4 host the last number fills all the bytes that remain, so "0x7f.1" is 127 followed by
// 1 spread over three bytes, 127.0.0.1. A host counts as IPv4 when its last label looks like a
// number: "foo.09" fails for that reason, while "1.2.3.4.5.example" is an ordinary domain. IPv6
// output shortens the longest run of zeros, the first one on a tie, and leaves a single zero
// alone. Some literals are split in two because a hex escape would otherwise swallow a following
// "c" or "b".
TEST(Url, HostsAndFailures) {
    check_table({
        // IPv4 number forms
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://0x7F000001/", "http://127.0.0.1/"},
        {"http://017700000001/", "http://127.0.0.1/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://127.0.1/", "http://127.0.0.1/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://4294967296/", "FAIL: invalid IPv4 address"},
        {"http://256.0.0.1/", "FAIL: invalid IPv4 address"},
        {"http://1.2.3.4.5/", "FAIL: invalid IPv4 address"},
        {"http://09.1.1.1/", "FAIL: invalid IPv4 address"},
        {"http://foo.09/", "FAIL: invalid IPv4 address"},
        {"http://1.2.3.4.5.example/", "http://1.2.3.4.5.example/"},
        {"http://example.0x1g/", "http://example.0x1g/"},
        // IPv6, compressed and lower-cased
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
        {"http://[0:1:0:0:1:0:0:0]/", "http://[0:1:0:0:1::]/"},
        {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        {"http://[1:2:3:4:5:6:7::]/", "http://[1:2:3:4:5:6:7:0]/"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "FAIL: invalid IPv6 address"},
        {"http://[::1/", "FAIL: invalid IPv6 address"},
        {"http://[::01.2.3.4]/", "FAIL: invalid IPv6 address"},
        {"http://[www.example.com]/", "FAIL: invalid IPv6 address"},
        // percent-decoding and IDNA (UTS #46, non-transitional)
        {"https://ex%41mple.com/", "https://example.com/"},
        {"https://münchen.DE/", "https://xn--mnchen-3ya.de/"},
        {"https://XN--MNCHEN-3YA.de/", "https://xn--mnchen-3ya.de/"},
        {"https://faß.de/", "https://xn--fa-hia.de/"},
        {"https://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "https://ex.com/"},  // full-width letters
        {"https://example\xE3\x80\x82"
         "com/",
         "https://example.com/"},  // ideographic full stop
        {"https://a\xC2\xAD"
         "b.com/",
         "https://ab.com/"},                                       // soft hyphen maps to nothing
        {"https://%ef%bc%85/", "FAIL: invalid domain character"},  // full-width % maps to %
        {"https://xn--/", "FAIL: invalid international domain name"},
        {"https://\xEF\xBF\xBD.com/", "FAIL: invalid international domain name"},
        {"https://a.\xD8\xA7/", "https://a.xn--mgb/"},                          // right-to-left label
        {"https://a\xD8\xA7.com/", "FAIL: invalid international domain name"},  // mixed direction
        {"https://ab--cd.com/", "https://ab--cd.com/"},
        {"https://-x-.com/", "https://-x-.com/"},
        // forbidden code points
        {"https://exa mple.com/", "FAIL: invalid domain character"},
        {"https://exa%20mple.com/", "FAIL: invalid domain character"},
        {"https://ex<ample/", "FAIL: invalid domain character"},
        {"https://ex|ample/", "FAIL: invalid domain character"},
        {"https://ex%25ample/", "FAIL: invalid domain character"},
        {"https://ex_am$ple/", "https://ex_am$ple/"},
        // hosts and ports that fail
        {"https://", "FAIL: empty host"},
        {"https://?x", "FAIL: empty host"},
        {"https://user@/x", "FAIL: empty host"},
        {"https://:443/", "FAIL: empty host"},
        {"https://h:65536/", "FAIL: invalid port number"},
        {"https://h:99999999999999999999/", "FAIL: invalid port number"},
        {"https://h:8a/", "FAIL: invalid port number"},
        {"https://h:8080:9/", "FAIL: invalid port number"},
        {"https://h:/", "https://h/"},
        // scheme-less text
        {"example.com/v1", "FAIL: relative URL without a base"},
        {"/v1/models", "FAIL: relative URL without a base"},
        {"", "FAIL: relative URL without a base"},
        {"1https://h/", "FAIL: relative URL without a base"},
    });
}

// Without a special scheme the host is neither lower-cased nor percent-decoded, so "ex%41mple"
// stays as it is. In "foo:/.//x" the "/." must survive serialisation, or the path "//x" would be
// read back as a host named x. For file URLs a drive letter belongs to the path even where a host
// would stand, and ".." cannot remove it: "c:\foo\..\..\bar" drops foo, stops at "c:" and gives
// "/c:/bar".
TEST(Url, OtherSchemes) {
    check_table({
        // non-special: opaque host kept in its case, no default port, no dot-segment host rules
        {"KavexDesktop://v1/import?x=1", "kavexdesktop://v1/import?x=1"},
        {"kavexdesktop://V1/import", "kavexdesktop://V1/import"},
        {"kavexdesktop://v1:443/import", "kavexdesktop://v1:443/import"},
        {"foo://ex%41mple/p/../q", "foo://ex%41mple/q"},
        {"foo://h\\x", "FAIL: invalid domain character"},
        {"foo://ex ample/", "FAIL: invalid domain character"},
        {"foo://[::1]/", "foo://[::1]/"},
        {"foo://", "foo://"},
        {"foo:///x", "foo:///x"},
        {"foo:/.//x", "foo:/.//x"},
        // opaque paths
        {"mailto:A@b.c", "mailto:A@b.c"},
        {"data:text/plain,a \x01"
         "b",
         "data:text/plain,a %01b"},
        // file URLs
        {"file:///tmp/a b", "file:///tmp/a%20b"},
        {"file://localhost/tmp/x", "file:///tmp/x"},
        {"file://Server/share/x", "file://server/share/x"},
        {"file:/tmp/x", "file:///tmp/x"},
        {"file:c:\\foo\\..\\..\\bar", "file:///c:/bar"},
        {"file:///C|/foo", "file:///C:/foo"},
        {"file://C:/foo", "file:///C:/foo"},
        {"file://C|/x/../y", "file:///C:/y"},
    });
}

TEST(Url, RelativeReferences) {
    // The base has a path of three segments, a query and a fragment, so each row shows which of
    // them a reference keeps.
    Url base = must_parse("https://h.example/a/b/c?q#f");
    struct Rel {
        std::string_view input, expected;
    };
    // A relative path replaces the last segment, so "d" turns /a/b/c into /a/b/d, and "../d" also
    // removes b. An empty reference keeps path and query but loses the fragment. "https:d" is
    // relative because its scheme equals that of the base and no slash follows.
    const Rel cases[] = {
        {"d", "https://h.example/a/b/d"},
        {"../d", "https://h.example/a/d"},
        {"/d", "https://h.example/d"},
        {"\\d", "https://h.example/d"},
        {"//other.example/x", "https://other.example/x"},
        {"?z", "https://h.example/a/b/c?z"},
        {"#g", "https://h.example/a/b/c?q#g"},
        {"", "https://h.example/a/b/c?q"},
        {"http://x.example", "http://x.example/"},
        {"https:d", "https://h.example/a/b/d"},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.input, base);
        // ASSERT ends the test here, since the next line dereferences the result.
        ASSERT_TRUE(u) << c.input;
        EXPECT_EQ(u->href(), c.expected) << c.input;
    }
    // An opaque path has no segments to resolve against, so a lone fragment is accepted on such a
    // base and the relative path "a" is refused with its own error.
    Url opaque = must_parse("mailto:x@y");
    EXPECT_EQ(Url::parse("a", opaque).error(), ParseError::RelativeUrlWithCannotBeABaseBase);
    EXPECT_EQ(Url::parse("#frag", opaque)->href(), "mailto:x@y#frag");
}

TEST(Url, ComponentsThatCallersCheck) {
    // The input mixes cases to show that scheme and host are lower-cased while the user name and
    // password keep theirs.
    Url u = must_parse("https://User:Pw@LOCALHOST:8443/p?#");
    EXPECT_EQ(u.scheme(), "https");
    EXPECT_EQ(u.username(), "User");
    EXPECT_EQ(u.password(), "Pw");
    EXPECT_TRUE(u.has_credentials());
    EXPECT_EQ(u.host(), "localhost");
    EXPECT_EQ(u.host_kind(), HostKind::Domain);
    EXPECT_EQ(u.port(), 8443);
    EXPECT_EQ(u.path(), "/p");
    EXPECT_EQ(u.query(), "");  // present though empty
    EXPECT_EQ(u.fragment(), "");

    Url plain = must_parse("https://h.example");
    EXPECT_FALSE(plain.has_credentials());
    // Query and fragment are optionals: an absent one tests false here, whereas the bare "?" and
    // "#" above gave present, empty strings.
    EXPECT_FALSE(plain.query());
    EXPECT_FALSE(plain.fragment());
    // port() reports just what the URL holds after defaults are dropped. A caller about to connect
    // needs port_or_known_default(), which fills in 443 for https and 80 for ws, and stays empty
    // for a scheme it has no default for.
    EXPECT_EQ(plain.port(), std::nullopt);
    EXPECT_EQ(plain.port_or_known_default(), 443);
    EXPECT_EQ(must_parse("ws://h").port_or_known_default(), 80);
    EXPECT_EQ(must_parse("foo://h").port_or_known_default(), std::nullopt);
    EXPECT_EQ(must_parse("http://[::1]/").host_kind(), HostKind::Ipv6);
    EXPECT_EQ(must_parse("http://[::1]/").host(), "[::1]");
    EXPECT_EQ(must_parse("http://127.1/").host_kind(), HostKind::Ipv4);
    EXPECT_EQ(must_parse("file:///x").host_kind(), HostKind::Empty);
    EXPECT_EQ(must_parse("mailto:x").host_kind(), HostKind::None);
    EXPECT_TRUE(must_parse("mailto:x").has_opaque_path());
    EXPECT_EQ(must_parse("https://h/a#b").href_without_fragment(), "https://h/a");

    // The usual base-URL check: normalised, trailing "/" removed, "/v1" spotted.
    Url line = must_parse(" https://Relay.Example:443/V1/ ");
    // Lower-casing stops at the host, so the path keeps its capital "V1", and the default port 443
    // is gone before the slash is trimmed.
    EXPECT_EQ(url::trim_trailing_slashes(line.href()), "https://relay.example/V1");
    EXPECT_EQ(url::trim_trailing_slashes(must_parse("https://relay.example/v1//").href()), "https://relay.example/v1");
    EXPECT_EQ(url::trim_trailing_slashes("///"), "");
    // The trailing slash does not hide the version segment. In the next check, removing "/v1" from
    // "/codex//v1" leaves "/codex/", so the slash left behind has to go too.
    EXPECT_EQ(url::without_api_version("https://relay.example/v1/"), "https://relay.example");
    EXPECT_EQ(url::without_api_version("https://relay.example/codex//v1"), "https://relay.example/codex");
    // The version must match as a whole segment; a bare prefix test would cut "/v10" as well.
    EXPECT_EQ(url::without_api_version("https://relay.example/v10"), "https://relay.example/v10");
}

// An origin is made of scheme, host and port, with the default port left out of its text. Schemes
// that have no such triple, file included, get an opaque origin that serialises as "null".
TEST(Url, Origins) {
    struct O {
        std::string_view input, origin;
    };
    const O cases[] = {
        {"https://H.example:443/a?b#c", "https://h.example"},
        {"https://h.example:8443/", "https://h.example:8443"},
        {"http://[0::1]:80/", "http://[::1]"},
        {"wss://h/", "wss://h"},
        {"file:///tmp/x", "null"},
        {"kavexdesktop://v1/import", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).origin().serialize(), c.origin) << c.input;

    auto a = must_parse("https://h.example/x").origin();
    // User name, path, query, letter case of the host and an explicit default port make no
    // difference; the two checks after this one change the port and the scheme, and either is
    // enough to differ.
    EXPECT_TRUE(a.same_origin(must_parse("https://user@H.EXAMPLE:443/y?z").origin()));
    EXPECT_FALSE(a.same_origin(must_parse("https://h.example:444/").origin()));
    EXPECT_FALSE(a.same_origin(must_parse("http://h.example/").origin()));
    auto opaque = must_parse("foo://h/").origin();
    // An opaque origin is not equal even to itself, so comparing the serialised "null" texts would
    // give another answer than same_origin.
    EXPECT_FALSE(opaque.same_origin(opaque));
}

TEST(Url, Setters) {
    // Path replacement keeps scheme, host and query; it is encoded like a parsed path.
    Url u = must_parse("https://H.example:443/?q");
    ASSERT_TRUE(u.set_path("/api/desktop/config"));
    EXPECT_EQ(u.href(), "https://h.example/api/desktop/config?q");
    // The missing leading slash is supplied, "a b" is pushed and then popped by "..", and "c?d#e"
    // stays one segment. Its "?" and "#" are encoded because they would otherwise start a second
    // query or a fragment. The old query "?q" remains.
    ASSERT_TRUE(u.set_path("a b/../c?d#e"));
    EXPECT_EQ(u.href(), "https://h.example/c%3Fd%23e?q");
    // A special URL cannot have an empty path, so the empty string becomes "/".
    ASSERT_TRUE(u.set_path(""));
    EXPECT_EQ(u.href(), "https://h.example/?q");
    Url opaque = must_parse("mailto:x");
    EXPECT_FALSE(opaque.set_path("/y"));
    EXPECT_EQ(opaque.href(), "mailto:x");

    // Host replacement goes through the host parser; a refused host changes nothing.
    Url s3 = must_parse("https://oss.example:8443/k");
    // The new host names no port, so 8443 is kept.
    ASSERT_TRUE(s3.set_host("bucket." + s3.host()));
    EXPECT_EQ(s3.href(), "https://bucket.oss.example:8443/k");
    // Here a port is named, and it replaces 8443. As 443 is the default for https it is then
    // dropped, which leaves no port in the href.
    ASSERT_TRUE(s3.set_host("B.example:443"));
    EXPECT_EQ(s3.href(), "https://b.example/k");
    EXPECT_FALSE(s3.set_host("bad host"));
    EXPECT_FALSE(s3.set_host("x.example:port"));
    EXPECT_FALSE(s3.set_host(""));
    // One look at the href covers the three refusals above: neither the host nor the port may have
    // been changed halfway, not even by "x.example:port", whose host part alone would be valid.
    EXPECT_EQ(s3.href(), "https://b.example/k");

    // Query replacement and removal.
    Url f = must_parse("file:///tmp/a.sqlite");
    f.set_query("mode=rw");
    EXPECT_EQ(f.href(), "file:///tmp/a.sqlite?mode=rw");
    // The "#" must be encoded or it would begin a fragment. The single quote is encoded as well
    // because file is a special scheme, whose queries use the stricter set.
    f.set_query("a b#c'");
    EXPECT_EQ(f.href(), "file:///tmp/a.sqlite?a%20b%23c%27");
    // nullopt removes the "?" too, unlike an empty string, which stands for a query that is
    // present.
    f.set_query(std::nullopt);
    EXPECT_EQ(f.href(), "file:///tmp/a.sqlite");
}

TEST(Url, FormEncodedQueries) {
    // Form encoding differs from the URL encode sets: a space becomes "+", so a real plus has to
    // become %2B, and "~" is encoded while "*", "-", "." and "_" pass through.
    EXPECT_EQ(url::form_urlencode("a b+c&d=é*-._~!"), "a+b%2Bc%26d%3D%C3%A9*-._%7E%21");

    // Pairs follow a query the endpoint already has.
    Url auth = must_parse("https://id.example/connect/authorize?prompt=login");
    auth.append_query_pair("redirect_uri", "http://127.0.0.1:5000/callback");
    auth.append_query_pair("scope", "openid profile");
    EXPECT_EQ(auth.href(),
              "https://id.example/connect/"
              "authorize?prompt=login&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&scope=openid+profile");
    // The query is present but empty, so the first pair follows the "?" directly and the "&" comes
    // in only before the second.
    Url bare = must_parse("https://skills.example/api/search?");
    bare.append_query_pair("q", "代码 审查");
    bare.append_query_pair("limit", "20");
    EXPECT_EQ(bare.href(), "https://skills.example/api/search?q=%E4%BB%A3%E7%A0%81+%E5%AE%A1%E6%9F%A5&limit=20");

    EXPECT_EQ(url::form_urlencode_pairs({{"grant_type", "authorization_code"}, {"code", "a/b c"}}),
              "grant_type=authorization_code&code=a%2Fb+c");

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Pieces are split at "&" and the empty one between "&&" is skipped. Each piece is cut at its
    // first "=", so "state=x=y" keeps "x=y" as its value, "flag" gets an empty value and "=v" an
    // empty name. The malformed "%zz" stays as text, and the byte %ff, which is not valid UTF-8,
    // becomes U+FFFD.
    EXPECT_EQ(url::form_urldecode("code=a%2Fb+c&&state=x=y&flag&=v&%zz=%E4%BB%A3%ff"),
              (Pairs{{"code", "a/b c"}, {"state", "x=y"}, {"flag", ""}, {"", "v"}, {"%zz", "代\xEF\xBF\xBD"}}));
    EXPECT_EQ(must_parse("http://127.0.0.1/cb?code=1&state=s%20t").query_pairs(),
              (Pairs{{"code", "1"}, {"state", "s t"}}));
    EXPECT_TRUE(must_parse("http://127.0.0.1/cb").query_pairs().empty());
}

TEST(Url, PathSegments) {
    // A final empty segment goes, each pushed segment is encoded as one segment.
    Url dav = must_parse("https://dav.example/remote.php/files/");
    // The trailing slash stands for an empty last segment. Taking it away first puts the pushed
    // name directly after "files"; pushing an empty segment at the end brings the slash back, as a
    // folder URL needs.
    ASSERT_TRUE(dav.pop_path_segment_if_empty());
    ASSERT_TRUE(dav.push_path_segment("my backups"));
    ASSERT_TRUE(dav.push_path_segment(""));
    EXPECT_EQ(dav.href(), "https://dav.example/remote.php/files/my%20backups/");

    Url s3 = must_parse("https://s3.example");
    ASSERT_TRUE(s3.pop_path_segment_if_empty());
    // The middle segment holds the characters that would split or end a path, or be decoded on
    // reading, such as "/", "?", "#" and "%". The last one holds punctuation that may stay as
    // written.
    for (std::string_view segment : {"bucket",
                                     "a b\"#%/<>?\\`{}\x01\x7f"
                                     "é",
                                     "(+^|)!$&'*,;=:@[]~"})
        ASSERT_TRUE(s3.push_path_segment(segment));
    EXPECT_EQ(s3.href(),
              "https://s3.example/bucket/a%20b%22%23%25%2F%3C%3E%3F%5C%60%7B%7D%01%7F%C3%A9/(+^|)!$&'*,;=:@[]~");
    // A segment read back is the same segment.
    EXPECT_EQ(Url::parse(s3.href())->href(), s3.href());

    Url single = must_parse("https://h/");
    ASSERT_TRUE(single.pop_path_segment_if_empty());
    // The path of a special URL still reads "/" once its one empty segment is gone, yet the next
    // push gives "/repos" and not "//repos".
    EXPECT_EQ(single.path(), "/");
    ASSERT_TRUE(single.push_path_segment("repos"));
    EXPECT_EQ(single.href(), "https://h/repos");

    // Dot segments would name another path: refused, the URL unchanged.
    EXPECT_FALSE(single.push_path_segment(".."));
    EXPECT_FALSE(single.push_path_segment("."));
    EXPECT_EQ(single.href(), "https://h/repos");
    // "%2e" is a name here, not an encoded dot. Encoding its percent sign as %25 keeps the parser
    // from taking the segment for "." when the URL is read again.
    ASSERT_TRUE(single.push_path_segment("%2e"));
    EXPECT_EQ(single.href(), "https://h/repos/%252e");

    Url opaque = must_parse("mailto:x");
    EXPECT_FALSE(opaque.pop_path_segment_if_empty());
    EXPECT_FALSE(opaque.push_path_segment("a"));
}

TEST(Url, FileUrlFromPath) {
    EXPECT_EQ(url::file_url_from_path("/home/u/.codex/state 5.sqlite")->href(),
              "file:///home/u/.codex/state%205.sqlite");
    // Repeated slashes collapse, and the characters with a meaning in URLs are encoded. The
    // backslash has to become %5C, since the parser turns a plain one into a slash in a file URL.
    EXPECT_EQ(url::file_url_from_path("/a//b/#%?\\é")->href(), "file:///a/b/%23%25%3F%5C%C3%A9");
    EXPECT_EQ(url::file_url_from_path("/")->href(), "file:///");
    // A path that is not absolute, has a ".." segment or is not valid UTF-8 gives no URL at all,
    // instead of one that names some other file.
    EXPECT_FALSE(url::file_url_from_path("relative/x"));
    EXPECT_FALSE(url::file_url_from_path("/a/../b"));
    EXPECT_FALSE(url::file_url_from_path("/a/\xff"));
    auto with_query = url::file_url_from_path("/tmp/x.sqlite");
    with_query->set_query("mode=rw");
    EXPECT_EQ(with_query->href(), "file:///tmp/x.sqlite?mode=rw");
}

TEST(Url, PercentCoding) {
    // Only a percent sign followed by two hex digits is decoded. "%zz", "%4%" and a percent sign
    // at the end pass through unchanged.
    EXPECT_EQ(url::percent_decode("%41%2f%zz%4%"), "A/%zz%4%");
    // Component also encodes the delimiters and the percent sign, so it suits raw text. Path
    // leaves "%" alone, which means a sequence already encoded is not encoded twice.
    EXPECT_EQ(url::percent_encode("a b/:@%", url::EncodeSet::Component), "a%20b%2F%3A%40%25");
    EXPECT_EQ(url::percent_encode("a b/:@%", url::EncodeSet::Path), "a%20b/:@%");
    EXPECT_EQ(url::percent_encode("'", url::EncodeSet::SpecialQuery), "%27");
    EXPECT_EQ(url::percent_encode("'", url::EncodeSet::Query), "'");
}

// Plain http(s) URLs take a short road; a base of another scheme sends the
// same input through the full parser, so every combination below must come
// out of both the same, whether or not the short road takes it.
TEST(Url, ShortRoadAgreesWithTheFullParser) {
    // This scheme differs from those of the inputs, so even "http:/x" is read as an absolute URL
    // and the base adds nothing to the result.
    const Url other = must_parse("web+x:base");
    // The href alone could agree while the stored parts differ, so the parts are written out too.
    // The "-" marks an absent port or query and keeps "no query" apart from the empty query of a
    // bare "?". Failures are compared by their text.
    auto describe = [](const url::ParseResult<Url>& u) {
        if (!u) return "FAIL: " + std::string(url::parse_error_text(u.error()));
        std::string d = u->href();
        d += " kind=" + std::to_string(static_cast<int>(u->host_kind())) + " host=" + u->host();
        d += " port=" + (u->port() ? std::to_string(*u->port()) : std::string("-"));
        d += " path=" + u->path() + " query=" + (u->query() ? *u->query() : std::string("-"));
        return d;
    };
    const std::vector<std::string> schemes{"http://", "https://", "HTTP://", "http:/"};
    // The hosts mix plain names and dotted addresses with near misses that need real parsing:
    // short, hex or octal numbers, a trailing dot, punycode labels, percent-encoding, credentials
    // and an empty host.
    const std::vector<std::string> hosts{"example.com", "EXAMPLE.com", "127.0.0.1", "127.1",   "0x7f.0.0.1",
                                         "1.2.3.4.",    "01.2.3.4",    "256.0.0.1", "a.b.0x",  "xn--nxasmq6b",
                                         "a.xn--b",     "ex%41mple.c", "a_b",       "a..b",    ".",
                                         "[::1]",       "u:p@host",    "host-",     "9.9.9.9", "",
                                         "0.0.0.0",     "255.255.255.255", "1.2.3.4.5", "1.2.3.0400"};
    // Leading zeros matter here: ":0080" is port 80 and must be dropped for http, and ":08080"
    // must come out as ":8080".
    const std::vector<std::string> ports{"", ":", ":80", ":443", ":8080", ":0080", ":65536", ":123456", ":x", ":0", ":08080"};
    const std::vector<std::string> paths{"",        "/",       "/a/b",   "/a/./b", "/a/../b", "/.",    "/..",
                                         "/%2e/x",  "/x/%2E",  "/a b",   "/a\\b",  "/\xC3\xA4", "/a%20b", "/{x}^|",
                                         "/a/b/",   "//x",     "/a%2eb"};
    const std::vector<std::string> queries{"", "?", "?a=b&c=%41", "?a b", "?'x", "#f", "?a#f", "?\xC3\xA4"};
    // The lists multiply to 4 * 24 * 11 * 17 * 8 = 143,616 inputs. The checks inside are ASSERTs,
    // so the first disagreement ends the test instead of flooding the output.
    for (const auto& s : schemes)
        for (const auto& h : hosts)
            for (const auto& p : ports)
                for (const auto& path : paths)
                    for (const auto& q : queries) {
                        const std::string input = s + h + p + path + q;
                        const auto full = Url::parse(input, other);
                        ASSERT_EQ(describe(Url::parse(input)), describe(full)) << input;
                        // Taken as written only when the input is its own serialisation.
                        bool written = false;
                        // The check runs one way only: when the flag is set, the input must equal
                        // the full parser's href. An input that is its own serialisation may still
                        // come back with the flag unset.
                        if (const auto u = Url::parse(input, written); written) {
                            ASSERT_TRUE(full && full->href() == input) << input;
                            ASSERT_EQ(describe(u), describe(full)) << input;
                        }
                    }
    // The loops above would also pass if no input were ever taken as written, so these two
    // everyday URLs are required to be.
    for (const char* usual : {"http://127.0.0.1:8080/v1/chat/completions", "https://relay.example.com/v1/models?x=1"}) {
        bool written = false;
        EXPECT_TRUE(Url::parse(usual, written) && written) << usual;
    }
}
