/*
 * Checks that the JSON reader accepts a file only if it holds one complete object, and that a
 * refused file leaves the output value as it was. Each bad input goes through the same loop, then
 * a nested object is read back member by member.
 */
#include "core/fs/RyJsonObjectFile.h"

#include "core/platform/TempFolder.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "support/files/TestFiles.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

using ry::test::writeFile;

class RyJsonObjectFileTest : public ::testing::Test {
protected:
    TempFolder temp;
    std::string path(const char* name) const { return temp / name; }
};

}  // namespace

TEST_F(RyJsonObjectFileTest, ReadsOnlyAWholeObject)
{
    // The folder has to exist before the loop, and its row has null content so that nothing is
    // written to that path.
    std::filesystem::create_directory(path("folder.json"));
    struct Row {
        const char* name;
        const char* file;
        const char* content;  // null: not written
    };
    const Row rows[] = {
        {"missing file", "missing.json", nullptr},
        {"folder at the path", "folder.json", nullptr},
        {"array", "array.json", "[1,2]"},
        {"plain value", "five.json", "5"},
        {"does not parse", "bad.json", "{bad"},
        {"empty", "empty.json", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.content)
            writeFile(path(row.file), row.content);
        // A string is a type the reader never delivers on success, so both its type and its text
        // reveal a partial write to the output on failure.
        RyJsonValue out(RyString("untouched"));
        EXPECT_FALSE(readJsonObjectFile(RyString(path(row.file)), out));
        EXPECT_EQ(out.type(), RyJsonValue::String);
        EXPECT_EQ(out.toString(), "untouched");
    }

    writeFile(path("object.json"), "{\"a\": {\"b\": 1}, \"c\": \"d\"}");
    RyJsonValue out;
    ASSERT_TRUE(readJsonObjectFile(RyString(path("object.json")), out));
    // The type is asserted first because toObject() below is meaningful only for an object.
    ASSERT_EQ(out.type(), RyJsonValue::Object);
    const RyJsonObject object = out.toObject();
    EXPECT_EQ(object.at("c").toString(), "d");
    EXPECT_EQ(object.at("a").toObject().at("b").toInt(), 1);
}
