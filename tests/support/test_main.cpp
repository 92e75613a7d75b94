// The main of every test program. CTest runs a program once for each of its
// test suites, with --skipped-status: a run whose tests were all skipped (a
// real client or a peer that cannot start here) then ends with 77, and CTest
// reports the suite as skipped; one that ran any test ends as it passed or
// failed. Without the option (a test running its own program again as a
// child) the status is GoogleTest's own.
#include <gtest/gtest.h>

#include <string_view>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    bool skipped_status = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--skipped-status") skipped_status = true;
    const int failed = RUN_ALL_TESTS();
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    if (skipped_status && failed == 0 && unit.test_to_run_count() > 0 &&
        unit.skipped_test_count() == unit.test_to_run_count())
        return 77;
    return failed;
}
