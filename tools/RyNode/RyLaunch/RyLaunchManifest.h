// The launch manifest (launch.json) turned into validated unit records.
//
// A manifest names containers and nodes; validation reads each entry through
// the JSON value's text, integer and flag conversions, resolves its program
// against the launcher's base folder and gives one record per unit, keyed by
// "kind:ns/name", with the keys in start order (every container before every
// node, each group in array order). The first refusal ends validation with
// one of these texts:
//   "field 'containers' must be an array", "field 'nodes' must be an array",
//   "every <kind> entry must be an object", "unsupported unit kind: <kind>",
//   "unit sys mismatch for kind=<kind>",
//   "unit identity requires ns/name for kind=<kind>",
//   "missing executable for <key>", "failed to resolve executable for <key>",
//   "duplicate managed unit key: <key>", "duplicate runtime id: <ns/name>"
//
// Pure functions apart from looking at the file system (regular-file tests
// and the current folder for relative base folders); safe on any thread.
#pragma once

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <map>

// One validated unit.
struct LaunchUnitRecord {
    RyString kind;              // "node" or "container"
    RyString ownerKey;          // the unit key
    RyString runtimeId;         // ns + "/" + name
    RyJsonObject spec;          // the entry as the manifest gives it
    RyString executable;        // full path of the resolved program
    RyString workingDirectory;  // full path; the program's folder by default
    RyString artifactRoot;      // workingDirectory, else the program's folder
};

// The validated units: records by unit key, keys in start order.
struct DesiredUnitSet {
    std::map<RyString, LaunchUnitRecord> units;
    RyList<RyString> orderedKeys;
};

class RyLaunchManifest {
public:
    // Empties `out` and `error`, then validates root's "containers" and
    // "nodes". False with one text on the first refusal; records made before
    // it stay in `out`.
    static bool parseDesiredUnits_(const RyJsonObject& root, const RyString& baseDir, const RyString& sys,
                                   bool preferExeSuffix, DesiredUnitSet& out, RyString& error);

    // Validates one entry of `kind`. False with one text (record untouched in
    // part) on refusal.
    static bool normalizeUnitSpec_(const RyString& kind, const RyJsonObject& unit, const RyString& baseDir,
                                   const RyString& sys, bool preferExeSuffix, LaunchUnitRecord& out,
                                   RyString& error);

    // kind + ":" + ns + "/" + name.
    static RyString makeUnitKey_(const RyString& kind, const RyString& ns, const RyString& name);

    // Empty stays empty; an absolute path is kept, a relative one joined to
    // `baseDir`; the result in full-path form ("." and ".." folded).
    static RyString resolveChildPath_(const RyString& baseDir, const RyString& path);

    // Begins with "/" or "\", or holds ":" as its second byte.
    static bool isAbsolutePath_(const RyString& path);

    // The last "." comes after the last "/" and the last "\".
    static bool hasFileExtension_(const RyString& path);

    // The full path of the first candidate that is a regular file (links
    // followed), "" when none is: with an extension the text, then for
    // ".exe" (any case) the text without it; without one "name.exe" and
    // "name", in that order when preferExeSuffix is set, else reversed.
    static RyString resolveExecutable_(const RyString& baseDir, const RyString& executable, bool preferExeSuffix);

    // +1 when the first telling entry of `units` names a ".exe" program or
    // only "name.exe" exists, -1 when only the bare name exists, 0 without
    // evidence. Non-objects and entries without executable are skipped.
    static int detectExeSuffixPreference_(const RyJsonArray& units, const RyString& baseDir);
};
