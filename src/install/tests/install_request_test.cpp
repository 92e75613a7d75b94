/*
 * Each reading case parses a request line and writes the result back as a line, so one expected
 * string checks the accepted forms, the defaults filled in and the order of the members together.
 * Refused lines give their error text instead. A separate test covers the conversion of path text
 * into UTF-16 units and a request that cannot be written.
 */
#include "install/install_request.hpp"

#include <gtest/gtest.h>

using namespace kavex;
using namespace kavex::install;

namespace {

// The "ERR " mark keeps a refusal from being taken for a written line. A request that was read but
// cannot be written makes value() throw, which fails the test.
std::string reading(std::string_view line) {
    auto r = parse_install_request_json(line);
    if (!r) return "ERR " + r.error().message;
    return install_request_line(*r).value();
}

TEST(InstallRequest, ReadingCases) {
    struct Case {
        const char* line;
        const char* expected;
    } cases[] = {
        {R"({"pinned":"0.153.4","path":{"Windows":[67,58,92]},"codex_home":"C:\\Users\\u\\.codex"})",
         R"({"pinned":"0.153.4","node_only":false,"path":{"Windows":[67,58,92]},"codex_home":"C:\\Users\\u\\.codex",)"
         R"("node_mirror":null,"npm_registry":null})"},
        // A lone surrogate is carried exactly.
        {R"({"pinned":"p","node_only":true,"path":{"Windows":[55296]},"codex_home":"h","node_mirror":"m"})",
         R"({"pinned":"p","node_only":true,"path":{"Windows":[55296]},"codex_home":"h","node_mirror":"m",)"
         R"("npm_registry":null})"},
        {R"({"pinned":"p","path":"C:\\bin","codex_home":"h"})", "ERR unknown variant"},
        {R"({"pinned":"p","path":{"Unix":[1]},"codex_home":"h"})", "ERR cannot deserialize Unix OS string on Windows"},
        {R"({"pinned":"p","path":"Unix","codex_home":"h"})", "ERR cannot deserialize Unix OS string on Windows"},
        {R"({"pinned":"p","path":"Windows","codex_home":"h"})", "ERR invalid type"},
        {R"({"pinned":"p","path":{"Windows":[65536]},"codex_home":"h"})", "ERR invalid value"},
        {R"({"pinned":"p","path":{"Mac":[]},"codex_home":"h"})", "ERR unknown variant"},
        {R"({"pinned":"p","path":{"Windows":[]},"codex_home":"h","node_only":null})", "ERR invalid type"},
        {R"({"pinned":"p","path":{"Windows":[]}})", "ERR missing field `codex_home`"},
        {R"({"pinned":"p","pinned":"p","path":{"Windows":[]},"codex_home":"h"})", "ERR duplicate field `pinned`"},
    };
    for (const auto& c : cases) {
        std::string got = reading(c.line);
        // Comparing the start is enough: refusals pin only the beginning of their message, while
        // accepted lines are spelled out to the closing brace.
        EXPECT_TRUE(got.starts_with(c.expected)) << c.line << "\n -> " << got;
    }
}

TEST(InstallRequest, PathUnitsFromText) {
    // The emoji lies outside the basic plane and becomes a surrogate pair, so these five
    // characters give six units.
    EXPECT_EQ(WindowsOsString::from_utf8("C:\\é😀").units, std::u16string(u"C:\\é😀"));
    // The byte \xff is never valid in UTF-8, and codex_home is written as a JSON string, so
    // writing fails there; the path itself is fine.
    InstallRequest r{"p", false, WindowsOsString::from_utf8("C:"), "/h\xff", std::nullopt, std::nullopt};
    auto line = install_request_line(r);
    ASSERT_FALSE(line);
    EXPECT_NE(line.error().message().find("path contains invalid UTF-8 characters"), std::string::npos);
}

}  // namespace
