// The deployment's pure rules: the file digest, the manifest's digest and
// path forms, the job id and the job's JSON.
//
// sha256HexOfFile throws std::runtime_error with one of
//   "Failed to open SHA256 algorithm provider.", "Failed to get hash object
//   size.", "Failed to create hash.", "Failed to open the file: <path>",
//   "Failed to hash file data.", "Failed to finalize hash."
// and reads the file in 1 MiB pieces, so memory never grows with its size.
//
// Safe on any thread; no state.
#pragma once

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>

struct DeployJob;

class RyLaunchDeploy {
public:
    static constexpr std::int64_t kHashChunkBytes = 1048576;

    // Lower-case hexadecimal SHA-256 of the file's bytes; throws on failure.
    static RyString sha256HexOfFile(const RyString& path);
    // The same, or empty text on any failure.
    static RyString sha256HexOfFileOrEmpty(const RyString& path);
    // Exactly 64 characters of 0-9, a-f, A-F.
    static bool isSha256Hex(const RyString& text);
    // Backslashes to "/", leading "/" removed, doubled "/" collapsed.
    static RyString normalizeRelativePath(const RyString& path);
    // The normalised path is not empty, has no drive prefix and no empty,
    // "." or ".." segment.
    static bool isSafeRelativePath(const RyString& path);
    // The absolute destination below `artifactRoot` (the relative path
    // normalised); the relative path alone for an empty root.
    static RyString resolveArtifactPath(const RyString& artifactRoot, const RyString& relativePath);
    // "deploy-" + milliseconds since system start + "-" + sequence.
    static RyString makeDeployJobId(std::uint64_t sequence);
    static RyJsonArray textListToJsonArray(const RyList<RyString>& texts);
    // The job's JSON, keys sorted, without "ok".
    static RyJsonObject deployJobToJson(const DeployJob& job);
};
