/*
 * Produces the launcher's version and help, as plain text for the terminal and as a JSON document
 * describing the control API. A topic name passes through normalizeHelpTopic and is then looked up
 * in a fixed table by helpTopicText, which answers an empty text for an unknown topic. The two
 * users treat that differently: handleHelpOption prints an error and sets exit code 2, while
 * buildHelpDocument falls back to the overview. The tables are constant, and the controller is
 * only read, for its current port, bind address and log limits.
 */
#include "tools/RyNode/RyLaunch/RyLaunchHelp.h"

#include "core/io/RyTcpServer.h"
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include <cstdio>

#ifndef RY_GIT_REVISION
// Used when the build defines no revision of its own. The value shows up in the version text and
// as "gitRevision" in the help document.
#define RY_GIT_REVISION "halvo-client"
#endif

const char* const RyLaunchHelp::kProduct = "RyLaunch";
const char* const RyLaunchHelp::kVersion = "1.0.0";
const char* const RyLaunchHelp::kApiVersion = "v1";

namespace {

// Printed as it stands at the end of the overview and split at its commas by helpTopicNames. It
// must name the same topics as kTopics: one missing here can still be asked for but is not
// advertised, and one missing there is advertised but answered as unknown.
const char* const kTopicList =
    "config, nodes, containers, supervision, control_api, logs, state_api, deploy, checksum, rollback, paths";

// For " \tdeploy\n" the first kept character is at 2 and the last at 7, so 7 - 2 + 1 = 6
// characters are taken. A text of blanks alone is answered early, because substr would throw for a
// start of npos.
std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The same seven routes as in helpRoutes, laid out for reading; a changed route has to be edited
// in both. The closing line feed matters to withRoutes, which replaces a placeholder together with
// its own line feed.
const char* const kRoutes =
    "  GET  /api/launch/help\n"
    "  GET  /api/launch/help/:topic\n"
    "  GET  /api/launch/state\n"
    "  GET  /api/launch/logs/stream\n"
    "  PUT  /api/launch/state\n"
    "  POST /api/launch/deploy\n"
    "  GET  /api/launch/deploy/:jobId\n";

// One help page. The key must be written as normalizeHelpTopic leaves it, in lower case with
// underscores, since it is compared with the normalised request: a key such as "State-API" could
// never match.
struct Topic {
    const char* key;
    const char* text;
};

// Each text begins with "RyLaunch help: <key>" and ends with a line feed.
const Topic kTopics[] = {
    {"config",
     "RyLaunch help: config\n\n"
     "Goal:\n"
     "  Start RyLaunch from a reproducible desired state.\n\n"
     "What RyLaunch expects:\n"
     "  - --config_file=<path> or --config_json=<json>\n"
     "  - the root JSON must be an object\n"
     "  - the root may contain sys, duration_ms, control_api, nodes, containers\n\n"
     "Key rules:\n"
     "  - baseDir = directory of --config_file when present, otherwise the current directory\n"
     "  - executable, workingDirectory and config_file child paths are resolved from baseDir\n"
     "  - the desired state is full-state oriented, not patch oriented\n\n"
     "What to verify:\n"
     "  - the JSON parses cleanly\n"
     "  - child executables resolve to real files\n"
     "  - workingDirectory is correct for plugins and relative payload files\n"},
    {"nodes",
     "RyLaunch help: nodes\n\n"
     "Goal:\n"
     "  Launch a standalone executable under RyLaunch supervision.\n\n"
     "Required fields per node:\n"
     "  - ns\n"
     "  - name\n"
     "  - executable\n\n"
     "Useful optional fields:\n"
     "  - workingDirectory\n"
     "  - duration_ms\n"
     "  - config_file\n"
     "  - config_root\n"
     "  - params\n"
     "  - options\n\n"
     "What RyLaunch does:\n"
     "  - resolves the executable path\n"
     "  - generates a temporary child config file when params/options/config_root are provided\n"
     "  - starts the process with --sys --ns --name and child config arguments\n"
     "  - supervises restart and disconnect behavior if enabled\n"},
    {"containers",
     "RyLaunch help: containers\n\n"
     "Goal:\n"
     "  Launch a process such as RyComponentContainer and manage it like a single owner unit.\n\n"
     "Required fields per container:\n"
     "  - ns\n"
     "  - name\n"
     "  - executable\n\n"
     "Useful optional fields:\n"
     "  - workingDirectory\n"
     "  - duration_ms\n"
     "  - config_file\n"
     "  - composition\n"
     "  - options\n\n"
     "What RyLaunch does:\n"
     "  - resolves the executable path\n"
     "  - generates a temporary config_file when composition/options are provided\n"
     "  - starts the container process\n"
     "  - treats internal composition changes as a restart of the owning container in deploy V1\n\n"
     "Operational note:\n"
     "  - plugin loading depends on the container process workingDirectory\n"},
    {"supervision",
     "RyLaunch help: supervision\n\n"
     "Crash restart:\n"
     "  - enable options.reloadOnCrash=true\n"
     "  - if exitCode != 0, RyLaunch restarts the unit after restartDelayMs\n\n"
     "Disconnect restart:\n"
     "  - enable options.reloadOnDisconnect=true\n"
     "  - RyLaunch scans the SHM registry for the expected object presence marker\n"
     "  - if the object stays absent longer than disconnectTimeoutMs, the unit is restarted\n\n"
     "Important:\n"
     "  - a clean exitCode 0 does not count as a crash restart\n"
     "  - disconnect supervision only makes sense if the child publishes presence normally\n"},
    {"control_api",
     "RyLaunch help: control_api\n\n"
     "Goal:\n"
     "  Control the launcher at runtime through a protected local HTTP API.\n\n"
     "How to enable it:\n"
     "  - --control_port=<port>\n"
     "  - --control_bind=<ipv4>  (default 127.0.0.1)\n"
     "  - --control_token=<secret>\n\n"
     "Auth model:\n"
     "  Authorization: Bearer <token>\n\n"
     "Routes:\n"
     "%ROUTES%\n"
     "\n"
     "Important:\n"
     "  - help routes expose version, capabilities and help topics in JSON\n"
     "  - mutations are refused unless RyLaunch was started with --config_file\n"
     "  - the bearer token is not returned by the API and is not written into launch.json\n"},
    {"logs",
     "RyLaunch help: logs\n\n"
     "Goal:\n"
     "  Follow launcher and child logs in real time over a long-lived HTTP stream.\n\n"
     "Route:\n"
     "  GET /api/launch/logs/stream\n\n"
     "Protocol:\n"
     "  - Server-Sent Events (text/event-stream)\n"
     "  - the same bearer token as the rest of /api/*\n"
     "  - a long-lived HTTP connection with periodic keepalive comments\n\n"
     "Behavior:\n"
     "  - streams RyLaunch logs\n"
     "  - streams child stdout/stderr after RyLaunch forwards them\n"
     "  - sends a short backlog on connect\n"
     "  - the query parameter backlog=<0..200> sets the backlog size, default 32\n\n"
     "Quick test:\n"
     "  curl -N -H \"Authorization: Bearer <token>\" http://<host>:7777/api/launch/logs/stream\n"},
    {"state_api",
     "RyLaunch help: state_api\n\n"
     "GET /api/launch/state:\n"
     "  Returns:\n"
     "  - the current desiredState\n"
     "  - a runtime summary of managed units\n"
     "  - a control API bind/port summary\n\n"
     "PUT /api/launch/state:\n"
     "  Accepts:\n"
     "  - a full desired state object\n\n"
     "Behavior:\n"
     "  - removed unit: stop it\n"
     "  - added unit: start it\n"
     "  - changed unit spec: restart that unit\n"
     "  - unchanged unit: left running\n\n"
     "Important:\n"
     "  - this is a full-state replacement flow, not a partial patch flow\n"
     "  - a successful mutation persists launch.json when --config_file is in use\n"},
    {"deploy",
     "RyLaunch help: deploy\n\n"
     "Goal:\n"
     "  Replace binaries and payload files at runtime in a controlled, rollback-safe flow.\n\n"
     "Request format:\n"
     "  POST /api/launch/deploy\n"
     "  Content-Type: multipart/form-data\n\n"
     "Parts:\n"
     "  - manifest\n"
     "  - one file part for each declared artifact\n\n"
     "Manifest fields:\n"
     "  - formatVersion\n"
     "  - deploymentId (optional)\n"
     "  - desiredState\n"
     "  - artifacts[]\n\n"
     "Per artifact:\n"
     "  - partName\n"
     "  - ownerKey (node:<ns>/<name> or container:<ns>/<name>)\n"
     "  - relativePath\n"
     "  - sha256\n\n"
     "Apply flow:\n"
     "  1. authenticate request\n"
     "  2. parse multipart into staging\n"
     "  3. verify artifact SHA-256\n"
     "  4. compare against current deployed files\n"
     "  5. compute impacted owner units\n"
     "  6. stop only impacted units\n"
     "  7. replace only non-identical files\n"
     "  8. persist launch.json\n"
     "  9. restart target state\n"
     "  10. rollback files and runtime if a failure occurs\n"},
    {"checksum",
     "RyLaunch help: checksum\n\n"
     "RyLaunch uses SHA-256 for two reasons:\n"
     "  1. validate uploaded artifact integrity\n"
     "  2. avoid replacing a file that is already identical on disk\n\n"
     "Outcomes:\n"
     "  - upload SHA-256 != manifest SHA-256: the deployment is rejected before stopping units\n"
     "  - upload SHA-256 == current deployed file SHA-256: the artifact is skipped\n\n"
     "Practical effect:\n"
     "  - skippedFiles contains already-identical artifacts\n"
     "  - a skipped artifact does not trigger a restart by itself\n"
     "  - replaying the same bundle is idempotent from the file-replacement point of view\n"},
    {"rollback",
     "RyLaunch help: rollback\n\n"
     "Goal:\n"
     "  Avoid leaving the launcher in a half-applied state.\n\n"
     "Rollback scope:\n"
     "  - replaced files\n"
     "  - persisted launch.json\n"
     "  - runtime state of managed units as far as possible\n\n"
     "When rollback is triggered:\n"
     "  - artifact replacement failure\n"
     "  - config persistence failure\n"
     "  - runtime restart/apply failure after file replacement\n\n"
     "Operational expectation:\n"
     "  - a failed job should converge back toward the previous state\n"
     "  - deployment jobs expose errors, replacedFiles and skippedFiles for diagnosis\n"},
    {"paths",
     "RyLaunch help: paths\n\n"
     "Resolution rules:\n"
     "  - baseDir = config_file directory, or the current directory when config_json is used\n"
     "  - the child executable path is resolved from baseDir\n"
     "  - the child workingDirectory is resolved from baseDir\n"
     "  - when workingDirectory is absent the executable's directory is used\n\n"
     "Deployment write root:\n"
     "  - workingDirectory if defined, otherwise the executable's directory\n\n"
     "Security rules for deployment artifacts:\n"
     "  - relativePath must stay relative\n"
     "  - absolute paths are rejected\n"
     "  - paths containing .. are rejected\n\n"
     "Practical consequence:\n"
     "  - RyLaunch can replace files owned by a managed unit, but it is not a generic remote file writer\n"},
};

// Another spelling for a topic. The left side is compared after normalising, so "log_stream" also
// serves "Log-Stream" and "log stream". The right side must be a key of kTopics, because an alias
// is resolved once and its result is not looked up here again.
struct Alias {
    const char* written;
    const char* topic;
};

// No spelling here may equal a topic key, or that topic would be redirected and its own page could
// not be reached.
const Alias kAliases[] = {
    {"control", "control_api"}, {"api", "control_api"},     {"http", "control_api"},  {"controlapi", "control_api"},
    {"log", "logs"},            {"stream", "logs"},         {"log_stream", "logs"},   {"sse", "logs"},
    {"state", "state_api"},     {"state_put", "state_api"}, {"put_state", "state_api"},
    {"checksums", "checksum"},  {"sha256", "checksum"},     {"rollbacks", "rollback"},
    {"path", "paths"},          {"files", "paths"},
};

// Fills the route list into a page. Pages without the placeholder come back unchanged, so it can
// be applied to every topic; only the first placeholder in a text is replaced.
std::string withRoutes(const char* text)
{
    std::string out = text;
    const std::size_t at = out.find("%ROUTES%\n");
    // 9 is the length of the searched text: the eight characters of the placeholder and its line
    // feed. Changing the placeholder means changing this number too.
    if (at != std::string::npos)
        out.replace(at, 9, kRoutes);
    return out;
}

// Written by length instead of through a format string, so percent signs in a topic typed by the
// user are printed as they are. The flush puts the text out before the program goes on to exit.
void writeOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

// A revision of " abc123\n" gives "1.0.0 (git abc123)". An empty one, or the word "unknown", gives
// just "1.0.0", so no empty brackets are printed.
std::string RyLaunchHelp::launcherVersionText(const std::string& revision)
{
    const std::string trimmedRevision = trimmed(revision);
    std::string text = kVersion;
    if (!trimmedRevision.empty() && trimmedRevision != "unknown")
        text += " (git " + trimmedRevision + ")";
    return text;
}

std::string RyLaunchHelp::launcherVersionText()
{
    return launcherVersionText(RY_GIT_REVISION);
}

// The compiler fills in both parts when it compiles this source, so a build that recompiles only
// other sources leaves the stamp as it was.
std::string RyLaunchHelp::launcherBuildStamp()
{
    return __DATE__ " " __TIME__;
}

// Trims, lowers, turns inner hyphens and blanks into underscores, then resolves aliases: "
// Log-Stream " becomes "log_stream" and then "logs". A name that fits no alias is returned in its
// normalised form, known or not; judging it is left to helpTopicText.
std::string RyLaunchHelp::normalizeHelpTopic(const std::string& topic)
{
    std::string out = trimmed(topic);
    for (char& c : out) {
        // Handles ASCII letters by hand, so the result does not depend on the locale and the bytes
        // of UTF-8 characters pass through unchanged.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c == '-' || c == ' ')
            c = '_';
    }
    for (const Alias& alias : kAliases)
        if (out == alias.written)
            return alias.topic;
    return out;
}

// Splits kTopicList at its commas. With "config, nodes" the first comma is at 6, giving "config";
// the next piece starts at 7 and is trimmed from " nodes" to "nodes".
std::vector<std::string> RyLaunchHelp::helpTopicNames()
{
    std::vector<std::string> names;
    const std::string list = kTopicList;
    std::size_t start = 0;
    // A start equal to the size is still valid for substr and yields an empty piece, which is
    // dropped, so a trailing comma would add no name.
    while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        const std::string piece = trimmed(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty())
            names.push_back(piece);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return names;
}

// Assembled on each call from the version, kRoutes and kTopicList, so these three parts follow
// their sources. The remaining wording is fixed and has to be kept in line with the options by
// hand.
std::string RyLaunchHelp::helpOverviewText()
{
    std::string text = "RyLaunch\n\nVersion:\n  " + launcherVersionText();
    text += "\n\n"
            "RyLaunch is a local orchestrator for nodes and containers.\n"
            "It can:\n"
            "  - load a desired state from JSON\n"
            "  - start and supervise child processes\n"
            "  - expose a protected control API\n"
            "  - apply desired-state changes at runtime\n"
            "  - deploy binaries and payload files with SHA-256 verification\n"
            "  - persist the resulting launch.json\n"
            "  - rollback files and runtime if a deployment fails\n\n"
            "Basic usage:\n"
            "  RyLaunch --config_file=<path>\n"
            "  RyLaunch --config_json=<json>\n"
            "  RyLaunch --version\n"
            "  RyLaunch -h\n\n"
            "Global arguments:\n"
            "  -v, --version             print the product version and exit\n"
            "  --config_file=<path>      read launch state from disk\n"
            "  --config_json=<json>      read launch state from inline JSON\n"
            "  --sys=<domain>            override default system id\n"
            "  --duration_ms=<ms>        stop all children after this delay; 0 = run forever\n\n"
            "Control API arguments:\n"
            "  --control_port=<port>     enable the HTTP control API on this port\n"
            "  --control_bind=<ipv4>     bind address, default 127.0.0.1\n"
            "  --control_token=<secret>  required bearer token for the /api/* routes\n\n"
            "Control API routes:\n";
    text += kRoutes;
    text += "\n"
            "Important behavior:\n"
            "  - runtime mutations require start-up with --config_file\n"
            "  - the control token is never persisted into launch.json\n"
            "  - deployments are serialized and a concurrent mutation gets HTTP 409\n"
            "  - file replacement is limited to the target unit root (workingDirectory if defined, otherwise the "
            "executable's directory)\n"
            "  - a file already identical by SHA-256 is skipped and does not trigger a restart by itself\n"
            "  - node or container definition changes trigger a targeted restart of that owner unit\n"
            "  - container internal composition changes are normalized as a restart of the owning container\n\n"
            "Detailed help:\n"
            "  RyLaunch --help=config\n"
            "  RyLaunch -h deploy\n"
            "  RyLaunch --help=deploy\n"
            "  RyLaunch --help=control_api\n"
            "  RyLaunch --help=logs\n"
            "  RyLaunch --help=rollback\n\n"
            "Accepted help topics:\n  ";
    text += kTopicList;
    text += "\n";
    return text;
}

// An empty topic, "overview" and "general" give the overview, and "all" gives every page. These
// words are handled before the table is searched, so a page stored under one of them would never
// be shown. An empty answer means the topic is unknown; callers rely on this, so no page may be
// empty.
std::string RyLaunchHelp::helpTopicText(const std::string& topic)
{
    const std::string key = normalizeHelpTopic(topic);
    if (key.empty() || key == "overview" || key == "general")
        return helpOverviewText();
    if (key == "all") {
        std::string text = helpOverviewText();
        // The overview and each page end with a line feed, so the one added in front leaves a
        // blank line between them. The pages follow the order of kTopics.
        for (const Topic& entry : kTopics)
            text += "\n" + withRoutes(entry.text);
        return text;
    }
    for (const Topic& entry : kTopics)
        if (key == entry.key)
            return withRoutes(entry.text);
    return std::string();
}

// A fixed list of what the program offers, whatever its settings. Whether the control API is
// switched on is told by "controlApi" in the help document instead.
RyJsonArray RyLaunchHelp::helpCapabilities()
{
    RyJsonArray out;
    for (const char* name : {"help.http", "auth.bearer_token", "state.read", "state.full_replace_write",
                             "deploy.multipart_manifest_bundle", "deploy.sha256_verification",
                             "deploy.skip_identical_artifacts", "deploy.rollback_files_and_runtime",
                             "deploy.serialized_jobs", "logs.sse_stream", "logs.backlog", "logs.heartbeat",
                             "runtime.targeted_restart"})
        out.append(RyJsonValue(RyString(name)));
    return out;
}

// Describes the routes for clients; nothing is registered here. The authRequired flags must agree
// with the "auth" block in buildHelpDocument: false for the two help routes, true for the other
// five.
RyJsonArray RyLaunchHelp::helpRoutes()
{
    struct Route {
        const char* method;
        const char* path;
        bool authRequired;
        const char* summary;
    };
    const Route routes[] = {
        {"GET", "/api/launch/help", false, "HTTP help overview with version, routes and capabilities"},
        {"GET", "/api/launch/help/:topic", false, "Detailed help for one topic"},
        {"GET", "/api/launch/state", true, "Read desired state and runtime summary"},
        {"GET", "/api/launch/logs/stream", true, "Follow launcher and child logs in SSE"},
        {"PUT", "/api/launch/state", true, "Replace desired state and reconcile runtime"},
        {"POST", "/api/launch/deploy", true, "Deploy files plus desired state with rollback"},
        {"GET", "/api/launch/deploy/:jobId", true, "Inspect one deploy job"},
    };
    RyJsonArray out;
    for (const Route& route : routes) {
        RyJsonObject entry;
        entry.insert(RyString("method"), RyJsonValue(RyString(route.method)));
        entry.insert(RyString("path"), RyJsonValue(RyString(route.path)));
        entry.insert(RyString("authRequired"), RyJsonValue(route.authRequired));
        entry.insert(RyString("summary"), RyJsonValue(RyString(route.summary)));
        out.append(RyJsonValue(entry));
    }
    return out;
}

// Builds the JSON form of the help. An unknown topic still yields a document with "ok" true and
// the overview as its text, while "topic" repeats the normalised name that was asked for. Such a
// request can thus be recognised by a "topic" that is neither "overview", "general" nor "all" and
// is missing from "helpTopics".
RyJsonObject RyLaunchHelp::buildHelpDocument(const RyLaunchController& controller, const std::string& rawTopic)
{
    const std::string topic = normalizeHelpTopic(rawTopic);
    std::string text = helpTopicText(rawTopic);
    if (text.empty())
        text = helpOverviewText();
    RyJsonObject document;
    document.insert(RyString("ok"), RyJsonValue(true));
    document.insert(RyString("product"), RyJsonValue(RyString(kProduct)));
    document.insert(RyString("version"), RyJsonValue(RyString(kVersion)));
    document.insert(RyString("gitRevision"), RyJsonValue(RyString(RY_GIT_REVISION)));
    document.insert(RyString("apiVersion"), RyJsonValue(RyString(kApiVersion)));
    document.insert(RyString("buildStamp"), RyJsonValue(RyString(launcherBuildStamp())));
    // A blank request is reported as "overview", whereas "general" keeps its own name although it
    // gets the same text.
    document.insert(RyString("topic"), RyJsonValue(RyString(topic.empty() ? std::string("overview") : topic)));
    document.insert(RyString("text"), RyJsonValue(RyString(text)));
    RyJsonArray topics;
    for (const std::string& name : helpTopicNames())
        topics.append(RyJsonValue(RyString(name)));
    document.insert(RyString("helpTopics"), RyJsonValue(topics));
    document.insert(RyString("capabilities"), RyJsonValue(helpCapabilities()));
    RyJsonObject auth;
    auth.insert(RyString("scheme"), RyJsonValue(RyString("Bearer")));
    auth.insert(RyString("apiRoutesRequireToken"), RyJsonValue(true));
    auth.insert(RyString("helpRoutesRequireToken"), RyJsonValue(false));
    document.insert(RyString("auth"), RyJsonValue(auth));
    RyJsonObject api;
    // Tells whether a port is configured, not whether the server is up; the "port" field below
    // answers that.
    api.insert(RyString("enabled"), RyJsonValue(controller.controlPort != 0));
    api.insert(RyString("bind"), RyJsonValue(controller.controlBind));
    // The reported port is the one the listener holds. With 7777 configured but no listener, or
    // one that is not listening, the document shows "enabled" true and "port" 0.
    const RyTcpServer* listener = controller.controlServer.tcpServer();
    const bool listening = listener != nullptr && listener->isListening();
    api.insert(RyString("port"), RyJsonValue(static_cast<int>(listening ? listener->boundPort() : 0)));
    document.insert(RyString("controlApi"), RyJsonValue(api));
    RyJsonObject features;
    features.insert(RyString("logStreamProtocol"), RyJsonValue(RyString("sse")));
    features.insert(RyString("logStreamPath"), RyJsonValue(RyString("/api/launch/logs/stream")));
    features.insert(RyString("logHeartbeatMs"), RyJsonValue(static_cast<int>(controller.logHeartbeatMs)));
    features.insert(RyString("maxLogBacklogEntries"), RyJsonValue(static_cast<int>(controller.maxLogBacklogEntries)));
    features.insert(RyString("mutationsRequireConfigFile"), RyJsonValue(true));
    features.insert(RyString("artifactIntegrity"), RyJsonValue(RyString("sha256")));
    features.insert(RyString("serializedMutations"), RyJsonValue(true));
    document.insert(RyString("features"), RyJsonValue(features));
    // Tests the raw request, not the normalised topic: a blank request gets the structured route
    // list, while asking for "overview" by name gives the same text without it.
    if (trimmed(rawTopic).empty())
        document.insert(RyString("routes"), RyJsonValue(helpRoutes()));
    return document;
}

// True means the option was handled and run must return exitCode. The key's presence is enough and
// its value is ignored, so "--version=x" prints the version too.
bool RyLaunchHelp::handleVersionOption(const std::map<RyString, RyString>& arguments, int& exitCode)
{
    exitCode = 0;
    if (arguments.count(RyString("v")) == 0 && arguments.count(RyString("version")) == 0)
        return false;
    writeOut(std::string(kProduct) + " " + launcherVersionText() + "\n");
    return true;
}

// True means help was printed and run must return exitCode, which is 0 for known topics and 2
// otherwise. False leaves the launcher to start normally.
bool RyLaunchHelp::handleHelpOption(const std::map<RyString, RyString>& arguments, int& exitCode)
{
    exitCode = 0;
    // The order sets the priority: the first key present supplies the topic and the others are
    // ignored, so "h" wins over "help". Of these spellings run's option table lists only "h" and
    // "help"; the rest work because run calls this method before it checks that table.
    const char* const keys[] = {"h", "?", "help_topic", "help_feature", "help-topic", "help-feature", "help"};
    const RyString* requested = nullptr;
    for (const char* key : keys) {
        const auto found = arguments.find(RyString(key));
        if (found != arguments.end()) {
            // Points into the caller's map, avoiding a copy; null after the loop means that no
            // help was asked for.
            requested = &found->second;
            break;
        }
    }
    if (requested == nullptr)
        return false;
    const std::string text = helpTopicText(requested->toStdString());
    if (!text.empty()) {
        // The text is known not to be empty here, which back() requires. A line feed is added only
        // when the text lacks one.
        writeOut(text.back() == '\n' ? text : text + "\n");
        return true;
    }
    // The overview follows the message because it ends with the list of accepted topics. The
    // answer is still true, so that a mistyped topic ends the program instead of starting units.
    writeOut("Unknown RyLaunch help topic: " + requested->toStdString() + "\n\n" + helpOverviewText());
    exitCode = 2;
    return true;
}
