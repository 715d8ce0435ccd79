// The widget performance trace: the switch read from the environment (each
// row in a fresh child process, where the switch is still unread), the
// table's arithmetic, and exact counts from many threads.
#include "core/gui/base/RyWidgetPerf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// The switch and the table are shared by the whole process. Each test therefore starts with the
// trace forced on and an empty table, whatever the environment says, and leaves no entries behind.
class RyWidgetPerfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ry::gui::TEST_setWidgetPerfEnabled(true);
        ry::gui::TEST_clearWidgetPerf();
    }
    void TearDown() override
    {
        ry::gui::TEST_clearWidgetPerf();
        ry::gui::TEST_setWidgetPerfEnabled(std::nullopt);
    }
};

// A plain TEST and not the fixture, because the fixture forces the switch and here the environment
// has to decide it.
TEST(RyWidgetPerfSwitch, EnvironmentTable)
{
    struct Case {
        const char* name;
        const char* value;  // null: unset
        bool on;
    };
    // The value is judged as text, not as a number: a lone 0 turns the trace off, while 00 turns
    // it on.
    const Case cases[] = {
        {"unset", nullptr, false}, {"empty", "", false}, {"the digit zero", "0", false},
        {"the digit one", "1", true}, {"a word", "yes", true}, {"two zeros", "00", true},
    };
    // The flag is global to the test program, so the old value is kept and put back after the
    // loop.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a re-executed child reads the variable first
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The block runs in the child, so its environment changes never reach this process. Exit
        // code 3 means on, 4 off, and 5 that the second read differed. With the value 0 the first
        // read is false, the variable then becomes 1, and the second read must still be false,
        // which gives 4.
        EXPECT_EXIT(
            {
                if (c.value != nullptr) {
                    ::setenv("RY_WIDGET_PERF_TRACE", c.value, 1);
                } else {
                    ::unsetenv("RY_WIDGET_PERF_TRACE");
                }
                const bool first = ry::gui::widgetPerfEnabled();
                ::setenv("RY_WIDGET_PERF_TRACE", first ? "0" : "1", 1);
                // The switch is fixed at its first evaluation.
                std::_Exit(first == ry::gui::widgetPerfEnabled() ? (first ? 3 : 4) : 5);
            },
            ::testing::ExitedWithCode(c.on ? 3 : 4), "");
    }
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(RyWidgetPerfTest, RecordsAddUpUnderOneName)
{
    ry::gui::widgetPerfRecord("perf.test.record", 2.5);
    ry::gui::widgetPerfRecord("perf.test.record", 1.0);
    const auto entry = ry::gui::widgetPerfEntry("perf.test.record");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->count, 2u);
    EXPECT_DOUBLE_EQ(entry->totalMs, 3.5);
    // The larger value came first, so keeping merely the latest one would give 1.0 here.
    EXPECT_DOUBLE_EQ(entry->maximumMs, 2.5);

    // Null and empty names must be dropped without a crash and without creating an entry.
    ry::gui::widgetPerfCount(nullptr);
    ry::gui::widgetPerfCount("");
    ry::gui::widgetPerfRecord(nullptr, 1.0);
    ry::gui::widgetPerfRecord("", 1.0);
    { const ry::gui::RyPerfScope unnamed(""); }
    EXPECT_FALSE(ry::gui::widgetPerfEntry("").has_value());

    ry::gui::TEST_setWidgetPerfEnabled(false);
    ry::gui::widgetPerfCount("perf.test.off");
    { const ry::gui::RyPerfScope off("perf.test.off"); }
    EXPECT_FALSE(ry::gui::widgetPerfEntry("perf.test.off").has_value()) << "the trace wrote while off";
}

TEST_F(RyWidgetPerfTest, ScopesEndingOnEightThreadsCountExactly)
{
    constexpr int kThreads = 8;
    constexpr int kScopes = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kScopes; ++i) {
                // The scope closes at the end of each turn, so the threads write to both entries
                // at the same time. A lost update would leave a count below 8 * 500 = 4000.
                const ry::gui::RyPerfScope scope("perf.test.threads");
                ry::gui::widgetPerfCount("perf.test.counter");
            }
        });
    }
    // The entries are read only after the joins, when no scope can still be open.
    for (std::thread& thread : threads) {
        thread.join();
    }
    const auto scoped = ry::gui::widgetPerfEntry("perf.test.threads");
    const auto counted = ry::gui::widgetPerfEntry("perf.test.counter");
    ASSERT_TRUE(scoped.has_value());
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(scoped->count, std::uint64_t{kThreads * kScopes});
    EXPECT_EQ(counted->count, std::uint64_t{kThreads * kScopes});
    // Durations vary from run to run, so only the relation between sum and maximum can be checked.
    EXPECT_GE(scoped->totalMs, scoped->maximumMs);
}

}  // namespace
