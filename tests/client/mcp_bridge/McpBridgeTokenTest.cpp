#include "client/mcp_bridge/McpBridgeToken.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class McpBridgeTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "mcp-token-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string write(const std::string& name, const std::string& text, mode_t mode)
    {
        const std::string path = folder_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::string folder_;
};

}  // namespace

TEST_F(McpBridgeTokenTest, AFileOnlyItsOwnerReads)
{
    const std::string good = write("good", "  file-token-0123\n", 0600);
    const std::string readOnly = write("read-only", "owner-read-only", 0400);
    const std::string shared = write("shared", "shared-token", 0644);
    const std::string groupWritable = write("group-writable", "group-token", 0620);
    const std::string empty = write("empty", " \n\t", 0600);
    const std::string large = write("large", std::string(McpBridgeToken::kMaxFileBytes + 1, 'a'), 0600);
    const std::string link = folder_ + "/link";
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    struct Row {
        const char* name;
        std::string path;
        const char* token;  // null: refused
        std::string error;
    };
    const Row rows[] = {
        {"0600, trimmed", good, "file-token-0123", ""},
        {"0400", readOnly, "owner-read-only", ""},
        {"readable by others", shared, nullptr,
         "[McpBridge] mcp_token_file is readable or writable by other users: " + shared + " (chmod 600)"},
        {"writable by the group", groupWritable, nullptr,
         "[McpBridge] mcp_token_file is readable or writable by other users: " + groupWritable + " (chmod 600)"},
        {"blank", empty, nullptr, "[McpBridge] mcp_token_file is empty: " + empty},
        {"too large", large, nullptr, "[McpBridge] Cannot read mcp_token_file: " + large},
        {"a link, even to a good file", link, nullptr, "[McpBridge] Cannot read mcp_token_file: " + link},
        {"missing", folder_ + "/none", nullptr, "[McpBridge] Cannot read mcp_token_file: " + folder_ + "/none"},
        {"a folder", folder_, nullptr, "[McpBridge] Cannot read mcp_token_file: " + folder_},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyString token("before");
        std::string error;
        const bool ok = McpBridgeToken::readFile(row.path, token, error);
        EXPECT_EQ(ok, row.token != nullptr);
        if (row.token != nullptr)
            EXPECT_EQ(token.toStdString(), row.token);
        EXPECT_EQ(error, row.error);
    }
}

TEST_F(McpBridgeTokenTest, TheCommandLineThenTheFileThenTheEnvironment)
{
    const std::string file = write("token", "from-the-file", 0600);
    struct Row {
        const char* name;
        bool onCommandLine;
        const char* commandLine;
        std::string tokenFile;
        const char* environment;
        const char* token;
    };
    const Row rows[] = {
        {"the command line wins", true, " from-the-line ", file, "from-the-environment", "from-the-line"},
        {"an empty option still counts", true, "", file, "from-the-environment", ""},
        {"the file before the environment", false, "", file, "from-the-environment", "from-the-file"},
        {"the environment, trimmed", false, "", "", " from-the-environment ", "from-the-environment"},
        {"none: no token", false, "", "  ", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyString token;
        std::string error;
        EXPECT_TRUE(McpBridgeToken::resolve(row.onCommandLine, RyString(row.commandLine), RyString(row.tokenFile),
                                            row.environment, token, error));
        EXPECT_EQ(token.toStdString(), row.token);
        EXPECT_EQ(error, "");
    }
    RyString token;
    std::string error;
    EXPECT_FALSE(McpBridgeToken::resolve(false, RyString(), RyString(folder_ + "/none"), "from-the-environment",
                                         token, error))
        << "a named file that cannot be read is no fallback to the environment";
    EXPECT_EQ(error, "[McpBridge] Cannot read mcp_token_file: " + folder_ + "/none");
}
