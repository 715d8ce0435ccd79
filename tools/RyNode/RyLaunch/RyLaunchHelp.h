// The launcher's version and help texts, as the command line prints them.
//
// The version text is "1.0.0" plus " (git <revision>)" unless the build's
// revision (RY_GIT_REVISION, trimmed) is empty or "unknown". Help topics are
// normalised (trimmed, ASCII lower case, '-' and ' ' to '_', aliases mapped)
// before lookup; an unknown topic prints
//   "Unknown RyLaunch help topic: <topic as typed>\n\n" + the overview
// and ends the program with 2. The texts are an external interface: a
// change is a change for every user and script reading them.
//
// Pure apart from writing standard output; safe on any thread.
#pragma once

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

#include <map>
#include <string>
#include <vector>

class RyLaunchController;

class RyLaunchHelp {
public:
    static const char* const kProduct;
    static const char* const kVersion;
    static const char* const kApiVersion;

    // The version with the revision, as described above.
    static std::string launcherVersionText(const std::string& revision);
    static std::string launcherVersionText();
    static std::string launcherBuildStamp();

    static std::string normalizeHelpTopic(const std::string& topic);
    // The topic's text; empty for a topic that does not exist.
    static std::string helpTopicText(const std::string& topic);
    static std::string helpOverviewText();
    static std::vector<std::string> helpTopicNames();

    // The capability names and the route list of the help document.
    static RyJsonArray helpCapabilities();
    static RyJsonArray helpRoutes();
    // The JSON help document for `rawTopic`, read from the controller's
    // configuration and its listener's bound port; "routes" only for an
    // empty (trimmed) topic.
    static RyJsonObject buildHelpDocument(const RyLaunchController& controller, const std::string& rawTopic);

    // "v" or "version" present: prints "RyLaunch <version text>" and answers
    // true; exitCode 0 either way.
    static bool handleVersionOption(const std::map<RyString, RyString>& arguments, int& exitCode);
    // A help key present: prints the topic (or the unknown-topic message,
    // exitCode 2) and answers true.
    static bool handleHelpOption(const std::map<RyString, RyString>& arguments, int& exitCode);
};
