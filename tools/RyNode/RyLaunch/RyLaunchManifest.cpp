/*
 * Checks the container and node entries of a parsed launch document and turns each into a record
 * whose program and folders are resolved to paths on disk. parseDesiredUnits_ drives the work: it
 * hands one entry at a time to normalizeUnitSpec_, which builds the key and finds the program
 * through resolveExecutable_ and resolveChildPath_, and then refuses repeats across the whole set.
 * detectExeSuffixPreference_ stands apart from that path and looks for evidence of which program
 * name to try first, a choice parseDesiredUnits_ takes as an argument. Nothing is kept between
 * calls, but results depend on which files exist at that moment.
 */
#include "tools/RyNode/RyLaunch/RyLaunchManifest.h"

#include "core/fs/RyDirPlatform.h"
#include "core/fs/RyFilePlatform.h"
#include "core/io/RyFile.h"
#include "tools/RyNode/RyLaunch/RyLaunchUtils.h"

#include <set>

namespace {

// "ns" falls back to "namespace", "name" to "object", when absent or empty.
RyString readAliased(const RyJsonObject& unit, const char* key, const char* alias)
{
    RyString value = unit.contains(key) ? unit.at(key).toString() : RyString();
    if (value.isEmpty() && unit.contains(alias))
        value = unit.at(alias).toString();
    return value;
}

bool isRegularFile(const RyString& path)
{
    return !path.isEmpty() && RyFilePlatform::instance().isFile(path);
}

}  // namespace

// The parts are joined without escaping, so ns "a/b" with name "c" and ns "a" with name "b/c" give
// the same key, and parseDesiredUnits_ refuses the second of them.
RyString RyLaunchManifest::makeUnitKey_(const RyString& kind, const RyString& ns, const RyString& name)
{
    return RyString(kind.toStdString() + ":" + ns.toStdString() + "/" + name.toStdString());
}

bool RyLaunchManifest::isAbsolutePath_(const RyString& path)
{
    const std::string& p = path.toStdString();
    if (p.empty())
        return false;
    // The second-byte test takes drive paths such as "C:/apps" on every platform, and also
    // "C:tool", which has no separator after the colon.
    return p[0] == '/' || p[0] == '\\' || (p.size() > 1 && p[1] == ':');
}

// Only a dot in the last path component counts. In "../bin/tool" the last dot is at 1 and the last
// slash at 6, so there is no extension, while "tool-1.2" has one.
bool RyLaunchManifest::hasFileExtension_(const RyString& path)
{
    const std::string& p = path.toStdString();
    const std::size_t dot = p.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::size_t slash = p.rfind('/');
    const std::size_t backslash = p.rfind('\\');
    if (slash != std::string::npos && slash > dot)
        return false;
    if (backslash != std::string::npos && backslash > dot)
        return false;
    return true;
}

RyString RyLaunchManifest::resolveChildPath_(const RyString& baseDir, const RyString& path)
{
    if (path.isEmpty())
        return RyString();
    const RyString joined = isAbsolutePath_(path) ? path : joinRelativePath(baseDir, path);
    const RyString full = RyDirPlatform::instance().absolutePath(joined);
    // When no full path can be had, the joined path is returned instead, so the caller can still
    // test it on disk.
    return full.isEmpty() ? joined : full;
}

RyString RyLaunchManifest::resolveExecutable_(const RyString& baseDir, const RyString& executable,
                                              bool preferExeSuffix)
{
    if (executable.isEmpty())
        return RyString();
    const std::string& text = executable.toStdString();
    std::vector<std::string> candidates;
    if (hasFileExtension_(executable)) {
        candidates.push_back(text);
        // The length test keeps a bare ".exe" from adding an empty candidate. "bin/tool.exe" also
        // tries "bin/tool", which lets a manifest written with the suffix find a program that has
        // none.
        if (text.size() > 4 && executable.endsWith(RyString(".exe"), 0))
            candidates.push_back(text.substr(0, text.size() - 4));
    } else if (preferExeSuffix) {
        candidates = {text + ".exe", text};
    } else {
        candidates = {text, text + ".exe"};
    }
    for (const std::string& candidate : candidates) {
        const RyString resolved = resolveChildPath_(baseDir, RyString(candidate));
        if (isRegularFile(resolved))
            return resolved;
    }
    return RyString();
}

int RyLaunchManifest::detectExeSuffixPreference_(const RyJsonArray& units, const RyString& baseDir)
{
    for (const RyJsonValue& entry : units) {
        if (!entry.isObject())
            continue;
        const RyJsonObject unit = entry.toObject();
        const RyString executable = unit.contains("executable") ? unit.at("executable").toString() : RyString();
        if (executable.isEmpty())
            continue;
        if (executable.endsWith(RyString(".exe"), 0))
            return 1;
        // Another extension, as in "run.py", says nothing about the ".exe" suffix, so the entry is
        // no evidence either way.
        if (hasFileExtension_(executable))
            continue;
        // Only a difference between the two names decides. With both files present, or neither,
        // the loop goes on to the next entry.
        const bool bare = isRegularFile(resolveChildPath_(baseDir, executable));
        const bool withExe = isRegularFile(resolveChildPath_(baseDir, RyString(executable.toStdString() + ".exe")));
        if (withExe && !bare)
            return 1;
        if (bare && !withExe)
            return -1;
    }
    return 0;
}

bool RyLaunchManifest::normalizeUnitSpec_(const RyString& kind, const RyJsonObject& unit, const RyString& baseDir,
                                          const RyString& sys, bool preferExeSuffix, LaunchUnitRecord& out,
                                          RyString& error)
{
    const std::string kindText = kind.toStdString();
    if (kindText != "container" && kindText != "node") {
        error = RyString("unsupported unit kind: " + kindText);
        return false;
    }
    // A missing "sys" takes the caller's value and so passes; an empty one passes too, and
    // anything else must equal `sys`.
    const RyString unitSys = unit.contains("sys") ? unit.at("sys").toString() : sys;
    if (!unitSys.isEmpty() && unitSys != sys) {
        error = RyString("unit sys mismatch for kind=" + kindText);
        return false;
    }
    const RyString ns = readAliased(unit, "ns", "namespace");
    const RyString name = readAliased(unit, "name", "object");
    if (ns.isEmpty() || name.isEmpty()) {
        error = RyString("unit identity requires ns/name for kind=" + kindText);
        return false;
    }
    // The key is built before the program is looked at because the refusals below name the unit by
    // it.
    const RyString key = makeUnitKey_(kind, ns, name);
    const RyString executableText = unit.contains("executable") ? unit.at("executable").toString() : RyString();
    if (executableText.isEmpty()) {
        error = RyString("missing executable for " + key.toStdString());
        return false;
    }
    const RyString executable = resolveExecutable_(baseDir, executableText, preferExeSuffix);
    if (executable.isEmpty()) {
        error = RyString("failed to resolve executable for " + key.toStdString());
        return false;
    }
    const RyString programDir = RyFile(executable).getDirectory();
    RyString workingDirectory;
    // A relative working directory is joined to `baseDir`, not to the program's folder, and
    // whether it exists is not checked here.
    if (unit.contains("workingDirectory"))
        workingDirectory = resolveChildPath_(baseDir, unit.at("workingDirectory").toString());
    if (workingDirectory.isEmpty())
        workingDirectory = programDir;
    if (!workingDirectory.isEmpty())
        workingDirectory = RyDirPlatform::instance().absolutePath(workingDirectory);

    // `out` is written only from here on, after the last refusal, so a failed call leaves it as it
    // was.
    out.kind = kind;
    out.ownerKey = key;
    out.runtimeId = RyString(ns.toStdString() + "/" + name.toStdString());
    out.spec = unit;
    out.executable = executable;
    out.workingDirectory = workingDirectory;
    out.artifactRoot = workingDirectory.isEmpty() ? programDir : workingDirectory;
    return true;
}

bool RyLaunchManifest::parseDesiredUnits_(const RyJsonObject& root, const RyString& baseDir, const RyString& sys,
                                          bool preferExeSuffix, DesiredUnitSet& out, RyString& error)
{
    out.units.clear();
    out.orderedKeys.clear();
    error = RyString();
    // Both members are checked before any entry is read, so a malformed "nodes" is reported ahead
    // of a bad container entry. An absent member counts as an empty list.
    if (root.contains("containers") && !root.at("containers").isArray()) {
        error = RyString("field 'containers' must be an array");
        return false;
    }
    if (root.contains("nodes") && !root.at("nodes").isArray()) {
        error = RyString("field 'nodes' must be an array");
        return false;
    }
    // Keys contain the kind, so container a/b and node a/b differ in key but share the runtime id
    // "a/b". This set spans both passes and catches that case.
    std::set<RyString> runtimeIds;
    for (const char* kind : {"container", "node"}) {
        const char* member = std::string_view(kind) == "container" ? "containers" : "nodes";
        const RyJsonArray entries = root.contains(member) ? root.at(member).toArray() : RyJsonArray();
        for (const RyJsonValue& entry : entries) {
            if (!entry.isObject()) {
                error = RyString(std::string("every ") + kind + " entry must be an object");
                return false;
            }
            LaunchUnitRecord record;
            if (!normalizeUnitSpec_(RyString(kind), entry.toObject(), baseDir, sys, preferExeSuffix, record, error))
                return false;
            // The test has to come before the emplace, which would keep the first record and drop
            // the second without an error.
            if (out.units.count(record.ownerKey) != 0) {
                error = RyString("duplicate managed unit key: " + record.ownerKey.toStdString());
                return false;
            }
            if (runtimeIds.count(record.runtimeId) != 0) {
                error = RyString("duplicate runtime id: " + record.runtimeId.toStdString());
                return false;
            }
            runtimeIds.insert(record.runtimeId);
            // The key is appended before the emplace below, because that call moves the record's
            // contents away.
            out.orderedKeys.append(record.ownerKey);
            out.units.emplace(record.ownerKey, std::move(record));
        }
    }
    return true;
}
