/*
 * Checks the text form of the CA recovery journal: the exact JSON it is written as, that reading
 * it back gives an equal journal, and that a path which is not valid UTF-8 yields an error instead
 * of text.
 */
#include <gtest/gtest.h>

#include "diagnose/ca_recovery_journal.hpp"

using namespace kavex;
using namespace kavex::diagnose;

namespace {

// Leaves previous_user and the hash and identity of the previous CA unset, so that the text shows
// them as null, and puts quotes into previous_ca so that escaping is covered.
CaRecoveryJournal sample() {
    CaRecoveryJournal j;
    j.home = "/home/u/.codex";
    j.created_at = "2025-01-02T03:04:05+00:00";
    j.status = "prepared";
    j.previous_ca = "/etc/ssl/ca \"old\".pem";
    j.installed = "/home/u/.codex/codex-recovery/b1/codex-ca-bundle.pem";
    j.installed_hash = std::string(64, 'f');
    j.installed_identity = "dev:1 ino:2";
    return j;
}

}  // namespace

// The text is compared whole, so reordering or renaming a member fails here even if it would still
// read back.
TEST(CaRecoveryJournal, PrettyTextInMemberOrderReadsBack) {
    const auto text = serialize_ca_recovery_journal(sample()).value();
    EXPECT_EQ(text,
              "{\n"
              "  \"home\": \"/home/u/.codex\",\n"
              "  \"created_at\": \"2025-01-02T03:04:05+00:00\",\n"
              "  \"status\": \"prepared\",\n"
              "  \"previous_user\": null,\n"
              "  \"previous_ca\": \"/etc/ssl/ca \\\"old\\\".pem\",\n"
              "  \"previous_ca_hash\": null,\n"
              "  \"installed\": \"/home/u/.codex/codex-recovery/b1/codex-ca-bundle.pem\",\n"
              "  \"installed_hash\": \"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff\",\n"
              "  \"previous_ca_identity\": null,\n"
              "  \"installed_identity\": \"dev:1 ino:2\"\n"
              "}");
    EXPECT_EQ(json::parse_text<CaRecoveryJournal>(text).value(), sample());
}

// A Linux path may hold any bytes, but 0xff and 0xfe never occur in UTF-8. Each round spoils one
// path of a fresh sample, so each field has to be checked by itself.
TEST(CaRecoveryJournal, PathThatIsNotUnicodeWritesNothing) {
    for (int which = 0; which < 3; ++which) {
        auto j = sample();
        std::filesystem::path bad(std::string("/tmp/\xff\xfe"));
        if (which == 0) j.home = bad;
        if (which == 1) j.previous_ca = bad;
        if (which == 2) j.installed = bad;
        auto text = serialize_ca_recovery_journal(j);
        ASSERT_FALSE(text.has_value()) << which;
        EXPECT_EQ(text.error().code(), ErrorCode::INTERNAL);
        EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
    }
}
