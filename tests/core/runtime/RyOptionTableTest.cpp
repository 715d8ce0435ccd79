// The option check every program runs first: unknown keys and values that
// are no whole number in range are refused with one line naming them, in
// key order; the command line is parsed by the application as a program's is.
#include "core/runtime/RyOptionTable.h"

#include "core/runtime/RyCoreApplication.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The bounds are inclusive: port takes 1 and refuses 0 and 65536. The order of the entries here is
// also the order in which a refusal lists the options.
const RyOptionTable kTable = {RyOptionTable::text("bind"), RyOptionTable::number("port", 1, 65535),
                              RyOptionTable::number("duration_ms", 0, 2147483647)};

// Gives the fault line for one command line, empty when it is accepted. The words are taken by
// value because the program name is added to them.
std::string checked(std::vector<std::string> words)
{
    // Comes before the pointers are collected: inserting moves the strings, so pointers taken
    // earlier could dangle.
    words.insert(words.begin(), "program");
    std::vector<const char*> argv;
    for (const std::string& word : words)
        argv.push_back(word.c_str());
    // Built anew in each call, so no row sees the arguments of an earlier one. The argv pointers
    // refer to words, which lives until the return.
    RyCoreApplication application(static_cast<int>(argv.size()), argv.data());
    return kTable.check(application.arguments()).toStdString();
}

}  // namespace

TEST(RyOptionTableTest, UnknownKeysAndBadNumbersAreNamed)
{
    // In the table's order, not key order: duration_ms sorts before port but is listed last.
    const std::string known = " (options: --bind, --port, --duration_ms)";
    struct Row {
        const char* name;
        std::vector<std::string> words;
        std::string fault;  // empty: accepted
    };
    // A refused key is shown with two dashes however it was typed, so -h is named --h. A leading
    // plus sign is accepted in a number, a blank is not, and a bare word is joined to the value
    // before it by one blank: --port=80 90 is read as "80 90".
    const std::vector<Row> rows = {
        {"nothing given", {}, ""},
        {"every option in range", {"--bind=0.0.0.0", "--port=9010", "--duration_ms=0"}, ""},
        {"an empty text", {"--bind="}, ""},
        {"the two-word form", {"--port", "8080"}, ""},
        {"port at both ends", {"--port=1", "--duration_ms=+5"}, ""},
        {"unknown key", {"--bogus=1"}, "unknown option --bogus" + known},
        {"a single-dash help", {"-h"}, "unknown option --h" + known},
        {"help", {"--help"}, "unknown option --help" + known},
        {"letters", {"--port=abc"}, "bad value for --port: \"abc\" is not a whole number from 1 to 65535"},
        {"trailing letters", {"--port=9010x"},
         "bad value for --port: \"9010x\" is not a whole number from 1 to 65535"},
        {"blank inside", {"--port= 9010"}, "bad value for --port: \" 9010\" is not a whole number from 1 to 65535"},
        {"empty number", {"--port="}, "bad value for --port: \"\" is not a whole number from 1 to 65535"},
        {"a sign alone", {"--port=-"}, "bad value for --port: \"-\" is not a whole number from 1 to 65535"},
        {"zero below the range", {"--port=0"}, "bad value for --port: \"0\" is not a whole number from 1 to 65535"},
        {"above the range", {"--port=65536"},
         "bad value for --port: \"65536\" is not a whole number from 1 to 65535"},
        {"beyond 64 bits", {"--duration_ms=99999999999999999999"},
         "bad value for --duration_ms: \"99999999999999999999\" is not a whole number from 0 to 2147483647"},
        {"a negative duration", {"--duration_ms=-1"},
         "bad value for --duration_ms: \"-1\" is not a whole number from 0 to 2147483647"},
        {"a bare word joins the value", {"--port=80", "90"},
         "bad value for --port: \"80 90\" is not a whole number from 1 to 65535"},
        // Keys are checked in byte order: "bogus" before "port".
        {"the first fault in key order", {"--port=x", "--bogus"}, "unknown option --bogus" + known},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(checked(row.words), row.fault);
    }
}

TEST(RyOptionTableTest, RefuseWritesTheProgramAndTheFaultAndAnswersTwo)
{
    struct Row {
        const char* value;
        int code;
        std::string error;
    };
    const Row rows[] = {
        {"--port=abc", 2, "HalvoTool: bad value for --port: \"abc\" is not a whole number from 1 to 65535\n"},
        {"--port=80", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // Named differently from the text given to refuse(), so the expected line shows that the
        // prefix comes from the call and not from argv.
        const char* argv[] = {"program", row.value};
        RyCoreApplication application(2, argv);
        // Begins after the application is built, so the compared text holds what refuse() wrote
        // and nothing from the construction.
        testing::internal::CaptureStderr();
        EXPECT_EQ(kTable.refuse("HalvoTool", application.arguments()), row.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.error);
    }
}
