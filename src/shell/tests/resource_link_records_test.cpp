/*
 * Checks that an absent link serialises to JSON null and a waiting one to an object whose 64-bit
 * number keeps every digit.
 */
#include <gtest/gtest.h>

#include "shell/resource_link_records.hpp"

using namespace kavex;
using namespace kavex::shell;

TEST(ResourceLinkRecords, PendingLinkOrNull) {
    EXPECT_EQ(json::to_compact(PendingResourceLinkResult{}).value(), "null");
    PendingResourceLinkResult waiting = PendingResourceLink{18446744073709551615u, "kavexdesktop://v1/import?x=1"};
    EXPECT_EQ(json::to_compact(waiting).value(),
              R"({"id":18446744073709551615,"url":"kavexdesktop://v1/import?x=1"})");
}
