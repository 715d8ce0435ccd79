// The state routes: the desired state with a runtime view, its replacement,
// and writing it back to the manifest file.
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include "core/io/RyTcpServer.h"
#include "core/io/http/RyHttpContext.h"
#include "core/types/RyJsonArray.h"
#include "tools/RyNode/RyLaunch/LaunchContainerProcess.h"
#include "tools/RyNode/RyLaunch/LaunchNodeProcess.h"
#include "tools/RyNode/RyLaunch/RyLaunchFiles.h"
#include "tools/RyNode/RyLaunch/RyLaunchState.h"

#include <string>

namespace {

void answerError(RyHttpContext& context, int status, const RyString& message)
{
    RyHttpResponse::setJson(context, RyJsonValue(RyLaunchState::makeErrorJson(message)), status);
}

// The top-level keys of the state body and of the replacement answer.
constexpr const char* kStateAnswerKeys[] = {"desiredState", "impactedUnits", "ok", "replacedFiles", "runtime",
                                            "skippedFiles"};

// Lets normalizeIncomingDesiredState_ tell these keys from real manifest members while it merges
// the current state into a new one.
bool isStateAnswerKey(const RyString& key)
{
    for (const char* answerKey : kStateAnswerKeys)
        if (key.toStdString() == answerKey)
            return true;
    return false;
}

RyJsonArray textArray(const RyList<RyString>& list)
{
    RyJsonArray array;
    for (const RyString& text : list)
        array.append(RyJsonValue(text));
    return array;
}

}  // namespace

// Writes the 403 itself when it returns false, so the caller must return at once without answering
// again. A launcher started without a manifest file has nowhere to save a change.
bool RyLaunchController::requireConfigFile_(RyHttpContext& context) const
{
    if (!configPath.isEmpty())
        return true;
    answerError(context, 403, RyString("mutations require startup with --config_file"));
    return false;
}

// Takes the node if there is one and the container otherwise. A unit with neither, or one whose
// process object does not exist, counts as not running.
bool RyLaunchController::isUnitRunning_(const ManagedUnit& unit) const
{
    // Both branches are cast to the common base, because the conditional operator needs one type;
    // a null container stays null and is caught below.
    const LaunchUnitProcess* process = unit.node != nullptr ? static_cast<const LaunchUnitProcess*>(unit.node)
                                                            : static_cast<const LaunchUnitProcess*>(unit.container);
    return process != nullptr && process->process != nullptr && process->process->isRunning();
}

// Describes what is there now rather than what was asked for: the units come from the desired
// state, and their running flag from the controller's own table.
RyJsonObject RyLaunchController::buildRuntimeJson_() const
{
    RyJsonObject api;
    api.insert(RyString("bind"), RyJsonValue(controlBind));
    // Tells whether a port was configured, while "port" below is the one really bound. With the
    // API enabled but the listener not up, the answer has enabled true and port 0.
    api.insert(RyString("enabled"), RyJsonValue(controlPort != 0));
    api.insert(RyString("helpPath"), RyJsonValue(RyString("/api/launch/help")));
    api.insert(RyString("logStreamPath"), RyJsonValue(RyString("/api/launch/logs/stream")));
    api.insert(RyString("logStreamProtocol"), RyJsonValue(RyString("sse")));
    const RyTcpServer* listener = controlServer.tcpServer();
    const bool listening = listener != nullptr && listener->isListening();
    api.insert(RyString("port"), RyJsonValue(static_cast<int>(listening ? listener->boundPort() : 0)));

    RyJsonArray unitArray;
    DesiredUnitSet desired;
    RyString error;
    // If the desired state cannot be parsed, the units array stays empty and the rest of the
    // answer is still built, so reading the state does not fail.
    if (RyLaunchManifest::parseDesiredUnits_(desiredState, baseDir, sys, preferExeSuffix, desired, error)) {
        for (const RyString& key : desired.orderedKeys) {
            const auto found = desired.units.find(key);
            if (found == desired.units.end())
                continue;
            const LaunchUnitRecord& record = found->second;
            // Looked up under the same key as the desired unit. A desired unit the controller does
            // not hold is still listed, with running false; a held unit that is no longer desired
            // is not listed.
            const auto running = units.find(key);
            RyJsonObject entry;
            entry.insert(RyString("artifactRoot"), RyJsonValue(record.artifactRoot));
            entry.insert(RyString("kind"), RyJsonValue(record.kind));
            entry.insert(RyString("ownerKey"), RyJsonValue(key));
            entry.insert(RyString("running"),
                         RyJsonValue(running != units.end() && isUnitRunning_(running->second)));
            entry.insert(RyString("runtimeId"), RyJsonValue(record.runtimeId));
            unitArray.append(RyJsonValue(entry));
        }
    }
    RyJsonObject runtime;
    runtime.insert(RyString("controlApi"), RyJsonValue(api));
    runtime.insert(RyString("units"), RyJsonValue(unitArray));
    return runtime;
}

// Its three keys are all in kStateAnswerKeys. A key added here belongs in that list too, or a GET
// answer sent back whole is recognised less surely.
RyJsonObject RyLaunchController::buildStateJson_() const
{
    RyJsonObject body;
    body.insert(RyString("desiredState"), RyJsonValue(RyLaunchState::redactDesiredState(desiredState)));
    body.insert(RyString("ok"), RyJsonValue(true));
    body.insert(RyString("runtime"), RyJsonValue(buildRuntimeJson_()));
    return body;
}

void RyLaunchController::getStateRoute_(RyHttpContext& context)
{
    RyHttpResponse::setJson(context, RyJsonValue(buildStateJson_()), 200);
}

// Checks in the order 403, 409, 400, so the body is parsed only when a change could be made at
// all.
void RyLaunchController::putStateRoute_(RyHttpContext& context)
{
    if (!requireConfigFile_(context))
        return;
    if (mutationInProgress) {
        answerError(context, 409, RyString("another mutation is already running"));
        return;
    }
    RyJsonValue body;
    RyString parseError;
    if (!context.jsonBody(body, parseError) || !body.isObject()) {
        answerError(context, 400, RyString("invalid JSON object: " + parseError.toStdString()));
        return;
    }
    // Set before the first wait, so a request served while this one waits
    // sees it.
    mutationInProgress = true;
    ApplyReport report;
    RyString error;
    // The status sent if the apply fails without choosing one of its own.
    std::int32_t status = 500;
    const bool applied = applyDesiredState_(body.toObject(), {}, report, error, status, RyString());
    // Cleared before the result is looked at, so a failed apply does not leave later requests
    // answered with 409.
    mutationInProgress = false;
    if (!applied) {
        answerError(context, status, error);
        return;
    }
    RyJsonObject answer;
    // Taken from the member after the apply, not from the request body, so the client sees the
    // state the controller now holds, with fixed and carried-over members included.
    answer.insert(RyString("desiredState"), RyJsonValue(RyLaunchState::redactDesiredState(desiredState)));
    answer.insert(RyString("impactedUnits"), RyJsonValue(textArray(report.impactedUnits)));
    answer.insert(RyString("ok"), RyJsonValue(true));
    answer.insert(RyString("replacedFiles"), RyJsonValue(textArray(report.replacedFiles)));
    answer.insert(RyString("skippedFiles"), RyJsonValue(textArray(report.skippedFiles)));
    RyHttpResponse::setJson(context, RyJsonValue(answer), 200);
}

// Turns a client's body into a full replacement state in three steps: refuse what may not change,
// force the fixed members to their running values, then fill in what the body left out. On false,
// error says why and out is merely a copy of the body, which must not be used.
bool RyLaunchController::normalizeIncomingDesiredState_(const RyJsonObject& incoming, RyJsonObject& out,
                                                        RyString& error) const
{
    out = incoming;
    error = RyString();
    // The state routes' own answer keys are never manifest members: a body
    // carrying them is a GET answer sent back whole, whose "nodes" would be
    // missing and so stop every unit.
    std::string answerKeys;
    // Collects the offending keys for the message; a whole GET answer yields "desiredState, ok,
    // runtime".
    for (const char* key : kStateAnswerKeys) {
        if (incoming.contains(key))
            answerKeys += (answerKeys.empty() ? "" : ", ") + std::string(key);
    }
    if (!answerKeys.empty()) {
        error = RyString("not a desired state: unexpected top-level keys " + answerKeys +
                         " (send the \"desiredState\" object of the GET answer)");
        return false;
    }
    if (incoming.contains("control_token")) {
        error = RyString("control_token is CLI-only and cannot be mutated through the API");
        return false;
    }
    // A control_api that is not an object passes these checks, but it has no effect: the current
    // value replaces it further down.
    if (incoming.contains("control_api") && incoming.at("control_api").isObject()) {
        const RyJsonObject api = incoming.at("control_api").toObject();
        if (api.contains("token") || api.contains("control_token")) {
            error = RyString("control_api token fields are CLI-only");
            return false;
        }
        const RyJsonObject currentApi = desiredState.contains("control_api") && desiredState.at("control_api").isObject()
                                            ? desiredState.at("control_api").toObject()
                                            : RyJsonObject();
        // Compared as compact text, so the spacing of the body does not matter. Leaving
        // control_api out is allowed and keeps the current one.
        if (RyLaunchState::jsonCompactText(RyJsonValue(api)).toStdString() !=
            RyLaunchState::jsonCompactText(RyJsonValue(currentApi)).toStdString()) {
            error = RyString("control_api settings are immutable after startup");
            return false;
        }
    }
    // Here and for duration_ms, leaving the field out is accepted, and so is repeating the running
    // value; only a different value is refused.
    if (incoming.contains("sys") && incoming.at("sys").toString().toStdString() != sys.toStdString()) {
        error = RyString("field 'sys' is immutable after startup");
        return false;
    }
    if (incoming.contains("duration_ms") && incoming.at("duration_ms").toInt() != durationMs) {
        error = RyString("field 'duration_ms' is immutable after startup");
        return false;
    }

    out.insert(RyString("sys"), RyJsonValue(sys));
    // The member is kept only if the current state has it. A body that adds duration_ms with the
    // running value passes the check above and loses the member here, so the saved manifest does
    // not gain it.
    if (desiredState.contains("duration_ms"))
        out.insert(RyString("duration_ms"), RyJsonValue(static_cast<int>(durationMs)));
    else
        out.remove(RyString("duration_ms"));
    if (desiredState.contains("control_api"))
        out.insert(RyString("control_api"), desiredState.at("control_api"));
    else
        out.remove(RyString("control_api"));
    // Must come before the merge below. A body without "containers" means no containers; without
    // this default the loop would copy the current ones back, and they could not be removed by
    // leaving the list out.
    if (!out.contains("containers"))
        out.insert(RyString("containers"), RyJsonValue(RyJsonArray()));
    if (!out.contains("nodes"))
        out.insert(RyString("nodes"), RyJsonValue(RyJsonArray()));
    // Answer keys a manifest picked up from an earlier whole-answer PUT are
    // not carried on, so a correct state cleans the file.
    for (auto it = desiredState.begin(); it != desiredState.end(); ++it)
        if (!out.contains(it.key()) && !isStateAnswerKey(it.key()))
            out.insert(it.key(), it.value());
    // Redaction comes last because the merge can bring in members of the current state that the
    // checks on the body never saw.
    out = RyLaunchState::redactDesiredState(out);
    return true;
}

// Tests the path itself rather than relying on a route having called requireConfigFile_. The state
// is redacted again, so what reaches the file does not depend on what the caller passed.
bool RyLaunchController::persistDesiredState_(const RyJsonObject& state, RyString& error)
{
    error = RyString();
    if (configPath.isEmpty()) {
        error = RyString("mutations require startup with --config_file");
        return false;
    }
    return RyLaunchFiles::writeJsonFileAtomically(configPath, RyLaunchState::redactDesiredState(state), &error);
}
