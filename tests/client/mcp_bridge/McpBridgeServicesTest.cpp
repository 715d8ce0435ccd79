// The services file: records from file texts, the failures that keep the
// earlier map, the public view and the permission warning.
#include "client/mcp_bridge/McpBridgeServices.h"

#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace mcpbridgeservicestest {
namespace {

class ServicesFolder {
public:
    ServicesFolder()
    {
        char pattern[] = "/tmp/ry-mcp-services-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~ServicesFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string write(const std::string& name, const std::string& text, unsigned mode = 0600) const
    {
        const std::string path = path_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// load() with standard error captured.
bool loadCapturing(McpBridgeServices& services, const std::string& path, std::string& err)
{
    testing::internal::CaptureStderr();
    const bool loaded = services.load(RyString(path));
    err = testing::internal::GetCapturedStderr();
    return loaded;
}

std::string wrap(const std::string& entry)
{
    return "{\"services\": [" + entry + "]}";
}

TEST(McpBridgeServicesTest, RecordsFromFileTexts)
{
    struct Row {
        const char* name;
        std::string text;
        std::string id;  // the one record expected, or "" for none
        std::string endpoint;
        bool enabled;
        std::int32_t timeoutMs;
        std::string err;
    };
    const std::string e = "\"endpoint\": \"http://127.0.0.1:1/mcp\"";
    const Row rows[] = {
        {"no services member", "{}", "", "", true, 15000, ""},
        {"a number as services", "{\"services\": 3}", "", "", true, 15000, ""},
        {"only scalars", "{\"services\": [1, \"a\", null]}", "", "", true, 15000, ""},
        {"url alone", wrap("{\"id\": \"a\", \"url\": \"http://u\"}"), "a", "http://u", true, 15000, ""},
        {"endpoint wins", wrap("{\"id\": \"a\", \"endpoint\": \"http://e\", \"url\": \"http://u\"}"), "a", "http://e",
         true, 15000, ""},
        {"empty endpoint uses url", wrap("{\"id\": \"a\", \"endpoint\": \"\", \"url\": \"http://u\"}"), "a",
         "http://u", true, 15000, ""},
        {"numeric id", wrap("{\"id\": 42, " + e + "}"), "42", "http://127.0.0.1:1/mcp", true, 15000, ""},
        {"quoted digits stay", wrap("{\"id\": \"007\", " + e + "}"), "007", "http://127.0.0.1:1/mcp", true, 15000, ""},
        {"id trimmed", wrap("{\"id\": \" b \\t\", " + e + "}"), "b", "http://127.0.0.1:1/mcp", true, 15000, ""},
        {"NUL cuts the text", wrap("{\"id\": \"c\\u0000d\", " + e + "}"), "c", "http://127.0.0.1:1/mcp", true, 15000,
         ""},
        {"no id", wrap("{" + e + "}"), "", "", true, 15000, "[McpBridge] Ignoring service without id\n"},
        {"no endpoint", wrap("{\"id\": \"x\"}"), "", "", true, 15000, "[McpBridge] Ignoring service x without endpoint\n"},
        {"enabled \"true\"", wrap("{\"id\": \"a\", \"enabled\": \"true\", " + e + "}"), "a", "http://127.0.0.1:1/mcp",
         false, 15000, ""},
        {"enabled \"false\"", wrap("{\"id\": \"a\", \"enabled\": \"false\", " + e + "}"), "a",
         "http://127.0.0.1:1/mcp", false, 15000, ""},
        {"enabled null", wrap("{\"id\": \"a\", \"enabled\": null, " + e + "}"), "a", "http://127.0.0.1:1/mcp", true,
         15000, ""},
        {"enabled 0", wrap("{\"id\": \"a\", \"enabled\": 0, " + e + "}"), "a", "http://127.0.0.1:1/mcp", false, 15000,
         ""},
        {"enabled 2", wrap("{\"id\": \"a\", \"enabled\": 2, " + e + "}"), "a", "http://127.0.0.1:1/mcp", true, 15000,
         ""},
        {"timeout 0", wrap("{\"id\": \"a\", \"timeoutMs\": 0, " + e + "}"), "a", "http://127.0.0.1:1/mcp", true,
         15000, ""},
        {"timeout -5", wrap("{\"id\": \"a\", \"timeoutMs\": -5, " + e + "}"), "a", "http://127.0.0.1:1/mcp", true,
         15000, ""},
        {"timeout \"3000\"", wrap("{\"id\": \"a\", \"timeoutMs\": \"3000\", " + e + "}"), "a",
         "http://127.0.0.1:1/mcp", true, 15000, ""},
        {"timeout true", wrap("{\"id\": \"a\", \"timeoutMs\": true, " + e + "}"), "a", "http://127.0.0.1:1/mcp", true,
         1, ""},
        {"timeout 2500.9", wrap("{\"id\": \"a\", \"timeoutMs\": 2500.9, " + e + "}"), "a", "http://127.0.0.1:1/mcp",
         true, 2500, ""},
        {"timeout 1e12", wrap("{\"id\": \"a\", \"timeoutMs\": 1e12, " + e + "}"), "a", "http://127.0.0.1:1/mcp", true,
         15000, ""},
        {"timeout 2500", wrap("{\"id\": \"a\", \"timeoutMs\": 2500, " + e + "}"), "a", "http://127.0.0.1:1/mcp", true,
         2500, ""},
        {"a BOM", "\xEF\xBB\xBF" + wrap("{\"id\": \"a\", " + e + "}"), "a", "http://127.0.0.1:1/mcp", true, 15000, ""},
    };
    ServicesFolder folder;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        McpBridgeServices services;
        std::string err;
        ASSERT_TRUE(loadCapturing(services, folder.write("s.json", row.text), err));
        EXPECT_EQ(err, row.err);
        if (row.id.empty()) {
            EXPECT_EQ(services.size(), 0u);
            continue;
        }
        ASSERT_EQ(services.size(), 1u);
        const auto record = services.find(RyString(row.id));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->endpoint.toStdString(), row.endpoint);
        EXPECT_EQ(record->enabled, row.enabled);
        EXPECT_EQ(record->timeoutMs, row.timeoutMs);
        EXPECT_EQ(record->transport.toStdString(), "streamable-http");
    }
}

TEST(McpBridgeServicesTest, DuplicatesReplaceAndLookupsKeepLetterCase)
{
    ServicesFolder folder;
    McpBridgeServices services;
    std::string err;
    ASSERT_TRUE(loadCapturing(services,
                              folder.write("s.json", wrap("{\"id\": \"b\", \"url\": \"http://1\"}, "
                                                          "{\"id\": \"C\", \"url\": \"http://2\"}, "
                                                          "{\"id\": \"b\", \"url\": \"http://3\"}")),
                              err));
    const auto records = services.list();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->id.toStdString(), "C") << "byte order";
    EXPECT_EQ(records[1]->endpoint.toStdString(), "http://3") << "the later one replaces";
    EXPECT_NE(services.find(" b "), nullptr);
    EXPECT_EQ(services.find("c"), nullptr);
}

TEST(McpBridgeServicesTest, FailuresKeepTheEarlierMap)
{
    ServicesFolder folder;
    const std::string good = folder.write("good.json", wrap("{\"id\": \"kept\", \"url\": \"http://k\"}"));
    const std::string fifo = folder.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string path;
        std::string why;  // after ": "; "*" for any parser text
    };
    const Row rows[] = {
        {"missing", folder.path() + "/none.json", "Unable to open file"},
        {"a directory", folder.path(), "Unable to open file"},
        {"a FIFO", fifo, "Unable to open file"},
        {"empty", folder.write("empty.json", ""), "*"},
        {"invalid JSON", folder.write("bad.json", "{\"services\": ["), "*"},
        {"a top-level array", folder.write("array.json", "[]"), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        McpBridgeServices services;
        std::string err;
        ASSERT_TRUE(loadCapturing(services, good, err));
        EXPECT_FALSE(loadCapturing(services, row.path, err));
        const std::string head = "[McpBridge] Cannot load services file " + row.path + ": ";
        ASSERT_EQ(err.rfind(head, 0), 0u) << err;
        if (row.why != "*") {
            EXPECT_EQ(err, head + row.why + "\n");
        } else {
            EXPECT_GT(err.size(), head.size() + 1) << "the parser's text";
        }
        EXPECT_NE(services.find("kept"), nullptr) << "the earlier map stays";
    }
    McpBridgeServices services;
    std::string err;
    ASSERT_TRUE(loadCapturing(services, good, err));
    EXPECT_TRUE(loadCapturing(services, "", err)) << "an empty path means no services";
    EXPECT_EQ(services.size(), 0u);
}

TEST(McpBridgeServicesTest, PublicViewHoldsNoSecret)
{
    McpBridgeServiceRecord record;
    record.id = "a";
    record.description = "d";
    record.endpoint = "http://127.0.0.1:1/mcp";
    record.bearerToken = "token-text";
    record.tlsCaFile = "/etc/ca-file.pem";
    record.timeoutMs = 2500;
    const RyString json = RyJsonDocument(RyJsonValue(McpBridgeServices::publicJson(record))).toJson(0);
    EXPECT_EQ(json.toStdString(),
              "{\"description\": \"d\",\"enabled\": true,\"endpoint\": \"http://127.0.0.1:1/mcp\","
              "\"hasBearerToken\": true,\"hasTlsCaFile\": true,\"id\": \"a\",\"timeoutMs\": 2500,"
              "\"title\": \"a\",\"transport\": \"streamable-http\"}");
    record.title = "Shown";
    record.bearerToken = "";
    const RyJsonObject view = McpBridgeServices::publicJson(record);
    EXPECT_EQ(view.at("title").toString().toStdString(), "Shown");
    EXPECT_FALSE(view.at("hasBearerToken").toBool(true));
}

TEST(McpBridgeServicesTest, TokensInAFileOthersCanReadWarn)
{
    ServicesFolder folder;
    const std::string withToken = wrap("{\"id\": \"a\", \"url\": \"http://u\", \"bearer_token\": \"t\"}");
    const std::string withoutToken = wrap("{\"id\": \"a\", \"url\": \"http://u\"}");
    struct Row {
        const char* name;
        const std::string* text;
        unsigned mode;
        bool warns;
    };
    const Row rows[] = {{"0600 with a token", &withToken, 0600, false},
                        {"0644 without a token", &withoutToken, 0644, false},
                        {"0644 with a token", &withToken, 0644, true},
                        {"0640 with a token", &withToken, 0640, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder.write("s.json", *row.text, row.mode);
        McpBridgeServices services;
        std::string err;
        ASSERT_TRUE(loadCapturing(services, path, err));
        EXPECT_EQ(err, row.warns ? "[McpBridge] services file " + path +
                                       " holds bearer tokens and is readable by other users\n"
                                 : "");
        ASSERT_NE(services.find("a"), nullptr) << "loading goes on";
    }
}

}  // namespace
}  // namespace mcpbridgeservicestest
