/*
 * Picks the bearer token from the first configured source and, for a file, refuses it unless its
 * permissions keep group and others out.
 */
#include "client/mcp_bridge/McpBridgeToken.h"

#include "core/platform/fs/FileStatus.h"
#include "core/platform/fs/PrivateFile.h"

namespace {

// Octal, all group and other bits: 0640 & 0077 gives 0040 and is refused, 0600 gives 0.
constexpr std::uint32_t kGroupOrOtherAccess = 0077;

}  // namespace

bool McpBridgeToken::readFile(const std::string& path, RyString& token, std::string& error)
{
    const auto bits = ry::plat::permissionBits(path);
    if (bits && (*bits & kGroupOrOtherAccess) != 0) {
        error = "[McpBridge] mcp_token_file is readable or writable by other users: " + path + " (chmod 600)";
        return false;
    }
    std::string text;
    if (!bits || !ry::plat::readFileBounded(path, text, kMaxFileBytes)) {
        error = "[McpBridge] Cannot read mcp_token_file: " + path;
        return false;
    }
    // Trimming drops the line end that editors add.
    token = RyString(text).trimmed();
    if (token.isEmpty()) {
        error = "[McpBridge] mcp_token_file is empty: " + path;
        return false;
    }
    return true;
}

bool McpBridgeToken::resolve(bool onCommandLine, const RyString& commandLineToken, const RyString& tokenFile,
                             const std::string& environmentToken, RyString& token, std::string& error)
{
    if (onCommandLine) {
        // Wins even when blank: the token is then empty and no other source is tried.
        token = commandLineToken.trimmed();
        return true;
    }
    const RyString file = tokenFile.trimmed();
    // A refused file is final, with no fallback to the environment.
    if (!file.isEmpty())
        return readFile(file.toStdString(), token, error);
    token = RyString(environmentToken).trimmed();
    return true;
}
