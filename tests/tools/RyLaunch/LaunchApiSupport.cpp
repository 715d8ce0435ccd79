/*
 * Drives the launcher's control API as an outside client. A case calls startLauncher(), which
 * stores the chosen port in port_ and the child in run_; form() and http() then build curl command
 * lines on url(), which reads that port. Curl leaves headers and body in files under root_, and
 * http() reads them back into an HttpAnswer. A start must therefore come before the first request,
 * and TearDown() ends the child before the folders go.
 */
#include "LaunchApiSupport.h"

#include "core/types/RyJsonDocument.h"

#include <atomic>
#include <fstream>
#include <sstream>

namespace launchtest {

RyJsonObject HttpAnswer::json() const
{
    return RyJsonDocument::fromJson(RyString(body)).root().toObject();
}

void LaunchApiTest::TearDown()
{
    // Destroying the run kills and reaps the child, so it no longer uses the case's folder when
    // the base class deletes it.
    run_.reset();
    LaunchEnvironment::TearDown();
}

void LaunchApiTest::startLauncher(const std::string& manifest, const std::vector<std::string>& extra, bool write)
{
    // The stream is a temporary, closed at the end of this statement, so the manifest is complete
    // on disk before the program starts.
    if (write)
        std::ofstream(configPath(), std::ios::binary | std::ios::trunc) << manifest;
    port_ = freeLoopbackPort();
    std::vector<std::string> arguments{"--config_file=" + configPath(), "--control_port=" + std::to_string(port_)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<std::string> environment{"RY_LAUNCH_CONTROL_TOKEN=launch-test-token"};
    // LaunchRun drops an inherited variable when an entry here has the same name, so these entries
    // replace the test's own environment.
    environment.insert(environment.end(), launchEnvironment_.begin(), launchEnvironment_.end());
    run_ = std::make_unique<LaunchRun>(arguments, environment, launchPrefix_);
    // A failed ASSERT returns from this helper alone; the calling case carries on unless it checks
    // for a fatal failure.
    ASSERT_TRUE(run_->waitFor("[launcher] control API listening on 127.0.0.1:" + std::to_string(port_)))
        << run_->output();
}

std::string LaunchApiTest::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

HttpAnswer LaunchApiTest::form(const std::string& path, const std::vector<std::string>& fields)
{
    // A non-empty `extra` makes http() leave out its JSON body and content type, so curl forms the
    // multipart request by itself.
    std::vector<std::string> extra;
    for (const std::string& field : fields) {
        extra.push_back("-F");
        extra.push_back(field);
    }
    return http("POST", path, "", {"Authorization: Bearer launch-test-token"}, extra);
}

HttpAnswer LaunchApiTest::http(const std::string& method, const std::string& path, const std::string& body,
                               const std::vector<std::string>& headers, const std::vector<std::string>& extra)
{
    // Gives concurrent and repeated requests separate file names: the first uses http-1.head,
    // http-1.body and, for a JSON body, http-1.in.
    static std::atomic<int> serial{0};
    const std::string stem = root_ + "/http-" + std::to_string(++serial);
    // The body goes to a file, which leaves the status code from -w as the output of a good run.
    // runCommand() merges both output streams, so -s must silence the progress meter, while -S
    // keeps the error text.
    std::vector<std::string> argv{"curl", "-s", "-S", "-X", method, "-D", stem + ".head", "-o", stem + ".body",
                                  "-w", "%{http_code}", "--max-time", "120"};
    for (const std::string& header : headers) {
        argv.push_back("-H");
        argv.push_back(header);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    // An empty PUT or POST still sends a zero-length JSON body. Passing it through a file keeps
    // newlines and a leading "@" intact.
    if (extra.empty() && (!body.empty() || method == "PUT" || method == "POST")) {
        std::ofstream(stem + ".in", std::ios::binary) << body;
        argv.push_back("--data-binary");
        argv.push_back("@" + stem + ".in");
        argv.push_back("-H");
        argv.push_back("Content-Type: application/json");
    }
    argv.push_back(url(path));
    std::string out;
    HttpAnswer answer;
    // Without curl's -f, a 404 or 500 exits with 0 and lands in answer.status; a transport failure
    // leaves the status at 0.
    if (runCommand(argv, out) != 0) {
        ADD_FAILURE() << "curl failed: " << out;
        return answer;
    }
    answer.status = std::atoi(out.c_str());
    answer.body = fileText(stem + ".body");
    std::istringstream head(fileText(stem + ".head"));
    for (std::string line; std::getline(head, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || line.rfind("HTTP/", 0) == 0)
            continue;
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // "Content-Type: text/plain" has its colon at 12, so the value starts at 14 and is stored
        // under "content-type". A repeated header keeps its last value.
        answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return answer;
}

std::string unitNode(const std::string& name, const std::string& extra)
{
    // `extra` holds raw JSON members without a leading comma, and nothing is escaped, so `name`
    // must be valid inside a JSON string.
    return R"({"ns": "t", "name": ")" + name + R"(", "executable": ")" + kUnit + "\"" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace launchtest
