/*
 * Turns files, paths and job records into the forms a deployment compares, writes to and reports.
 * Digests are built by streaming a file through a hasher, with a throwing form and one that turns
 * failure into empty text. Path handling rests on one normalisation, which both the check and the
 * resolver apply, so they judge and join the same text. The resolver does not look at the
 * segments, so isSafeRelativePath has to be called before resolveArtifactPath.
 */
#include "tools/RyNode/RyLaunch/RyLaunchDeploy.h"

#include "core/fs/RyDirPlatform.h"
#include "core/io/RyFile.h"
#include "core/platform/clock/Clock.h"
#include "core/types/RyHasher.h"
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Finish and None leave the switch and share the last text, which also serves a value outside the
// listed steps.
const char* stepText(RyHasher::Step step)
{
    switch (step) {
    case RyHasher::Step::Open:
        return "Failed to open SHA256 algorithm provider.";
    case RyHasher::Step::Size:
        return "Failed to get hash object size.";
    case RyHasher::Step::Create:
        return "Failed to create hash.";
    case RyHasher::Step::Update:
        return "Failed to hash file data.";
    case RyHasher::Step::Finish:
    case RyHasher::Step::None:
        break;
    }
    return "Failed to finalize hash.";
}

}  // namespace

// Each failure leaves by exception, so a returned text is always a complete digest.
RyString RyLaunchDeploy::sha256HexOfFile(const RyString& path)
{
    RyHasher hasher(RyCrypto::Sha256);
    if (!hasher.ok())
        throw std::runtime_error(stepText(hasher.failedStep()));
    RyFile file(path);
    if (!file.openBinary(0))
        throw std::runtime_error("Failed to open the file: " + path.toStdString());
    // The chunks are fed in file order and an empty one ends the loop; a file of zero bytes goes
    // straight to finish().
    for (;;) {
        const RyString chunk = file.read(kHashChunkBytes);
        if (chunk.isEmpty())
            break;
        const std::string& bytes = chunk.toStdString();
        if (!hasher.update(bytes.data(), bytes.size()))
            throw std::runtime_error(stepText(RyHasher::Step::Update));
    }
    const std::vector<std::uint8_t> digest = hasher.finish();
    if (digest.empty())
        throw std::runtime_error(stepText(RyHasher::Step::Finish));
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    // Two digits for each byte, high half first: 0xa7 gives digits[10] and digits[7], "a7". The 32
    // bytes of SHA-256 become 64 characters.
    for (const std::uint8_t byte : digest) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return RyString(hex);
}

// For callers to whom an unreadable file simply has no known digest. Empty text fails isSha256Hex,
// so it cannot equal a well-formed digest.
RyString RyLaunchDeploy::sha256HexOfFileOrEmpty(const RyString& path)
{
    try {
        return sha256HexOfFile(path);
    } catch (...) {
        return RyString();
    }
}

// Accepts upper case, while sha256HexOfFile yields lower case, so the two need the same case
// before they are compared as text.
bool RyLaunchDeploy::isSha256Hex(const RyString& text)
{
    const std::string& value = text.toStdString();
    if (value.size() != 64)
        return false;
    for (const char c : value)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

RyString RyLaunchDeploy::normalizeRelativePath(const RyString& path)
{
    std::string value = path.toStdString();
    // Done first, so that the steps below see one kind of separator: "\a\\b/" becomes "/a//b/",
    // then "a//b/", then "a/b/". A trailing "/" stays, and isSafeRelativePath relies on that to
    // refuse it.
    for (char& c : value)
        if (c == '\\')
            c = '/';
    const std::size_t first = value.find_first_not_of('/');
    value = first == std::string::npos ? std::string() : value.substr(first);
    std::string collapsed;
    collapsed.reserve(value.size());
    for (const char c : value)
        if (c != '/' || collapsed.empty() || collapsed.back() != '/')
            collapsed.push_back(c);
    return RyString(collapsed);
}

// Judges the normalised form, so "/a//b" passes as "a/b", while "C:/a" fails on its second
// character and "a/../b" on its second segment.
bool RyLaunchDeploy::isSafeRelativePath(const RyString& path)
{
    const std::string value = normalizeRelativePath(path).toStdString();
    if (value.empty() || (value.size() > 1 && value[1] == ':'))
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = value.find('/', start);
        const std::string segment = value.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // A trailing "/" leaves an empty last segment: no file name.
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        // May equal the length after a trailing "/"; substr allows that position and returns the
        // empty segment refused above.
        start = slash + 1;
    }
}

RyString RyLaunchDeploy::resolveArtifactPath(const RyString& artifactRoot, const RyString& relativePath)
{
    std::string root =
        artifactRoot.isEmpty() ? std::string() : RyDirPlatform::instance().absolutePath(artifactRoot).toStdString();
    for (char& c : root)
        if (c == '\\')
            c = '/';
    // Dropped so that the join below puts exactly one "/" between root and path: "C:/out/" and
    // "\bin\app" give "C:/out/bin/app".
    if (!root.empty() && root.back() == '/')
        root.pop_back();
    const RyString normal = normalizeRelativePath(relativePath);
    if (root.empty())
        return normal;
    return RyDirPlatform::instance().absolutePath(RyString(root + "/" + normal.toStdString()));
}

// The sequence separates jobs made within the same millisecond, so the caller must pass a new one
// each time; tick 5000 and sequence 3 give "deploy-5000-3".
RyString RyLaunchDeploy::makeDeployJobId(std::uint64_t sequence)
{
    return RyString("deploy-" + std::to_string(ry::plat::tickMilliseconds()) + "-" + std::to_string(sequence));
}

RyJsonArray RyLaunchDeploy::textListToJsonArray(const RyList<RyString>& texts)
{
    RyJsonArray array;
    for (const RyString& text : texts)
        array.append(RyJsonValue(text));
    return array;
}

// Lists without entries appear as empty arrays, so a reader finds the same keys in every phase of
// the job.
RyJsonObject RyLaunchDeploy::deployJobToJson(const DeployJob& job)
{
    RyJsonObject object;
    object.insert(RyString("deploymentId"), RyJsonValue(job.deploymentId));
    object.insert(RyString("errors"), RyJsonValue(textListToJsonArray(job.errors)));
    object.insert(RyString("impactedUnits"), RyJsonValue(textListToJsonArray(job.impactedUnits)));
    object.insert(RyString("jobId"), RyJsonValue(job.id));
    object.insert(RyString("phase"), RyJsonValue(job.phase));
    object.insert(RyString("replacedFiles"), RyJsonValue(textListToJsonArray(job.replacedFiles)));
    object.insert(RyString("skippedFiles"), RyJsonValue(textListToJsonArray(job.skippedFiles)));
    object.insert(RyString("status"), RyJsonValue(job.status));
    return object;
}
