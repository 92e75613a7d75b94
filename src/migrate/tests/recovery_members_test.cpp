// The members of the Codex recovery reply written here.

#include <gtest/gtest.h>

#include "migrate/recovery_members.hpp"

using namespace kavex;
using namespace kavex::migrate;

TEST(RecoveryMembers, WrittenInOrder) {
    EXPECT_EQ(findings_member({}).value(), R"("findings":[])");
    EXPECT_EQ(findings_member({{"STALE_PROVIDER", "m", true, "config"}}).value(),
              R"("findings":[{"code":"STALE_PROVIDER","message":"m","repairable":true,"category":"config"}])");
    EXPECT_EQ(verification_member({{"provider", "ok", "fine"}}).value(),
              R"("verification":[{"name":"provider","status":"ok","message":"fine"}])");
    EXPECT_EQ(backups_member({{"b1", "/tmp/b1", "2026-01-01T00:00:00Z", "ready", true}}).value(),
              R"("backups":[{"id":"b1","path":"/tmp/b1","created_at":"2026-01-01T00:00:00Z","status":"ready","restorable":true}])");
    auto bad = backups_member({{"b1", std::filesystem::path("/tmp/\xFF"), "", "", false}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}
