// The launcher's control API driven from outside: the real program started
// on a manifest file with token "launch-test-token" on a free loopback port,
// and curl as the client.
#pragma once

#include "LaunchProgramRun.h"
#include "LaunchTestSupport.h"

#include "core/types/RyJsonObject.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace launchtest {

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    RyJsonObject json() const;
};

class LaunchApiTest : public LaunchEnvironment {
protected:
    void TearDown() override;

    // Writes `manifest` to base_/launch.json (unless `write` is false) and
    // starts the program on it; fails the case when the listener does not
    // come up.
    void startLauncher(const std::string& manifest, const std::vector<std::string>& extra = {},
                       bool write = true);
    // One request through curl, with the token unless `headers` is given.
    HttpAnswer http(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::vector<std::string>& headers = {"Authorization: Bearer launch-test-token"},
                    const std::vector<std::string>& extra = {});
    // A multipart POST through curl: each of `fields` is one "-F" argument
    // ("name=@file" for a file part, "name=<file" or "name=text" for a field).
    HttpAnswer form(const std::string& path, const std::vector<std::string>& fields);
    std::string url(const std::string& path) const;
    std::string configPath() const { return base_ + "/launch.json"; }

    std::uint16_t port_ = 0;
    std::unique_ptr<LaunchRun> run_;
    // How startLauncher runs the program: through these (setpriv ...), with
    // these environment entries besides the token.
    std::vector<std::string> launchPrefix_;
    std::vector<std::string> launchEnvironment_;
};

// A node entry for the unit program.
std::string unitNode(const std::string& name, const std::string& extra = "");

std::string fileText(const std::string& path);

}  // namespace launchtest
