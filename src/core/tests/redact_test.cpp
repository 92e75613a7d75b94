#include <gtest/gtest.h>

#include "core/redact.hpp"

using namespace kavex;

TEST(Redact, SecretPatternTable) {
    const std::pair<const char*, const char*> rows[] = {
        {"key sk-1234567 end", "key sk-1234567 end"},          // 7 key characters: too short
        {"key sk-12345678 end", "key [REDACTED] end"},
        {"SK-ABCDEFGHijkl", "[REDACTED]"},                     // any case
        {"x-sk-abcdefgh", "x-[REDACTED]"},                     // the hyphen in front stays
        {"sk-aaaaaaaa sk-bbbbbbbb", "[REDACTED] [REDACTED]"},
        {"sk_live12345678.rest", "[REDACTED].rest"},
        {"token=hf_abcdefghij!", "token=[REDACTED]!"},
        {"hf_abc", "hf_abc"},
        {"Authorization: Bearer abcdefgh12345", "Authorization: [REDACTED]"},
        {"authorization:\tabc.def.ghi", "[REDACTED]"},
        {"Authorization:abcdefgh123", "Authorization:abcdefgh123"},  // no whitespace
        {"bearer\n\u3000tok.en-12_34 tail", "[REDACTED] tail"},        // Unicode whitespace and dots
        {"Bearer short", "Bearer short"},
        {"jwt eyJhbGciOiJIU.eyJzdWIiOi.SflKxwRJSM done", "jwt [REDACTED] done"},     // 10, 10, 10
        {"jwt eyJhbGciOiJI.eyJzdWIiOi.SflKxwRJSM done", "jwt eyJhbGciOiJI.eyJzdWIiOi.SflKxwRJSM done"},  // 9 after eyJ
        {"jwt eyJhbGciOiJIU.eyJzdWIiO.SflKxwRJSM done", "jwt eyJhbGciOiJIU.eyJzdWIiO.SflKxwRJSM done"},  // 9 in the middle
        {"EYJHBGCIOIJIU.EYJZDWIIOI.SFLKXWRJSM", "[REDACTED]"},
        {"eyJeyJeyJeyJeyJeyJ.aaaaaaaaaa.bbbbbbbbbb", "[REDACTED]"},
        {"\u017fk-abcdefgh", "[REDACTED]"},       // long s folds to s
        {"sk-abc\u212adefgh", "[REDACTED]"},      // Kelvin sign is a key character under case folding
        {"中文 sk-abcdefgh 中文", "中文 [REDACTED] 中文"},
        {"", ""},
        {"plain text", "plain text"},
    };
    for (const auto& [input, expected] : rows) EXPECT_EQ(redact_secrets(input), expected) << input;
}

TEST(Redact, LongInputsStayLinear) {
    // Many JWT-looking starts in one run without dots must not rescan the run each time.
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "eyJ";
    EXPECT_EQ(redact_secrets(text), text);
    std::string keys;
    for (int i = 0; i < 50000; ++i) keys += "sk-abcdefgh ";
    EXPECT_EQ(redact_secrets(keys).size(), 50000u * 11);
}

TEST(Mask, ByCharacters) {
    EXPECT_EQ(mask_secret(""), "");
    EXPECT_EQ(mask_secret("abc"), "***");
    EXPECT_EQ(mask_secret("0123456789"), "**********");
    EXPECT_EQ(mask_secret("sk-0123456789abcdef"), "sk-012…cdef");
    EXPECT_EQ(mask_secret("01234567890"), "012345…7890");
    EXPECT_EQ(mask_secret("一二三四五六七八九十百"), "一二三四五六…八九十百");
    EXPECT_EQ(mask_secret("一二三四五"), "*****");
    // Masking a masked text gives it back.
    EXPECT_EQ(mask_secret(mask_secret("sk-0123456789abcdef")), "sk-012…cdef");
}
