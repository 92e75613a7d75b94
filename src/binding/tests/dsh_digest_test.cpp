// The digest of DeepSeek Harness's files: its exact preimage, and what changes it.
#include <gtest/gtest.h>

#include "binding/dsh_digest.hpp"
#include "core/digest.hpp"

namespace kavex::binding {
namespace dsh_digest_tests {

// The keys go in as web, then credentials, but the preimage lists credentials first. Tab and \x01
// are escaped, while the slash, é and the Chinese folder name stay as they are. Changing any of
// this changes the digest of unchanged files.
TEST(DshDigest, ThePreimageIsCompactJsonInKeyOrder) {
    DshTexts texts;
    texts.insert_or_assign("web", std::string("- id: \"x\"\t\\\x01/é\n"));
    texts.insert_or_assign("credentials", std::nullopt);
    const std::string expected =
        sha256_hex("[\"/home/u/.dsh/配置\",{\"credentials\":null,\"web\":\"- id: \\\"x\\\"\\t\\\\\\u0001/é\\n\"}]");
    EXPECT_EQ(digest_dsh_target("/home/u/.dsh/配置", texts).value(), expected);
    EXPECT_EQ(digest_dsh_target("/d", {}).value(), sha256_hex("[\"/d\",{}]"));

    // An empty credentials text must not share a digest with a missing one, which is written as
    // null.
    DshTexts empty_text = texts;
    empty_text.insert_or_assign("credentials", std::string());
    EXPECT_NE(digest_dsh_target("/d", empty_text).value(), digest_dsh_target("/d", texts).value());
    EXPECT_NE(digest_dsh_target("/e", texts).value(), digest_dsh_target("/d", texts).value());

    // A path that is not UTF-8 cannot go into the JSON preimage, so the result is an error and no
    // digest.
    auto bad = digest_dsh_target(std::string("/home/\xff"), texts);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "DSH 配置路径无效。");
    EXPECT_EQ(bad.error().code(), ErrorCode::CONFIG_AMBIGUOUS);
    EXPECT_EQ(dsh_encoding_error().message(), "DSH 编码无效。");
}

}  // namespace dsh_digest_tests
}  // namespace kavex::binding
