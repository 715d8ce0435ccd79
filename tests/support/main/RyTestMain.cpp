// main() of the GoogleTest programs. ctest runs a whole suite in one process,
// so a suite's entry shows as skipped, not passed, only when every case it ran
// skipped (exit 77, the entries' skip code); a failure still fails it, and
// the cases that skipped beside passing ones are named in the output.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (result == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count())
        return 77;
    return result;
}
