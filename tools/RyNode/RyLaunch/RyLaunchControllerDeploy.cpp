// Deployment: the two routes, preparing a job (every artifact staged and
// verified before the 202) and running it through the desired-state
// application.
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include "core/base/RyLogStream.h"
#include "core/fs/RyDirPlatform.h"
#include "tools/RyNode/RyLaunch/RyLaunchUtils.h"
#include "core/io/http/RyHttpContext.h"
#include "core/object/RyPointer.h"
#include "core/platform/fs/PathSafety.h"
#include "core/runtime/RyRuntimeFunctions.h"
#include "core/runtime/RyThreadPool.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonDocument.h"
#include "tools/RyNode/RyLaunch/RyLaunchDeploy.h"
#include "tools/RyNode/RyLaunch/RyLaunchFiles.h"
#include "tools/RyNode/RyLaunch/RyLaunchState.h"

#include <atomic>
#include <memory>
#include <string>

namespace {

// Polling step of runOffLoop_: work that takes 120 ms is noticed at the third look, about 150 ms
// after it was queued.
constexpr int kOffLoopStepMs = 50;

// Gives a refusal the launcher's JSON error shape. It only fills in the response, so a route must
// still return by itself afterwards.
void answerDeployError(RyHttpContext& context, int status, const RyString& message)
{
    RyHttpResponse::setJson(context, RyJsonValue(RyLaunchState::makeErrorJson(message)), status);
}

// A manifest key's text form; empty when the key is absent (not "null").
RyString fieldText(const RyJsonObject& object, const char* key)
{
    return object.contains(key) ? object.at(key).toString() : RyString();
}

// The first part with the name wins, so a duplicate later in the request is never looked at. The
// result points into the request's own list and is valid only as long as that request is; null
// means no such part.
const RyHttpMultipartPart* findPart(const RyHttpRequest& request, const RyString& name)
{
    for (const RyHttpMultipartPart& part : request.multipartParts)
        if (part.name.toStdString() == name.toStdString())
            return &part;
    return nullptr;
}

// Folds A to F only, which is enough to compare two hex digests: "AB12" and "ab12" both become
// "ab12". Not a general lower-casing, since letters from G on stay as they are.
std::string lowered(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// Runs blocking work on a pool thread while the calling fiber sleeps in short steps, and returns
// only when the work is finished. Callers can therefore hand over locals by reference and read the
// results on the next line. Other requests may run during the wait, so iterators into shared
// tables must be looked up again afterwards.
void RyLaunchController::runOffLoop_(const std::function<void()>& work)
{
    // Created on first use and kept for later calls, so a launcher that never deploys starts no
    // pool here.
    if (deployPool_ == nullptr) {
        deployPool_ = new RyThreadPool(this);
        deployPool_->setMaxThreadCount(2);
    }
    // Shared rather than a plain local: the caller may see true and leave this function while the
    // task is still inside its store, and the task's own reference keeps the flag alive until
    // then.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The caller's fiber stays parked until the task has run, so the
    // references the task holds stay valid; the pool's destructor waits for
    // it as well.
    const bool queued = deployPool_->tryStart(new RyCallableRunnable([&work, done] {
        work();
        // Release here pairs with the acquire in the wait loop: once the caller reads true, it
        // also sees everything the work wrote, such as the digest and the error text.
        done->store(true, std::memory_order_release);
    }));
    // The pool refused the task, so the work runs on the calling thread. That blocks the caller
    // for its duration but keeps the promise that the work is done on return.
    if (!queued) {
        work();
        return;
    }
    while (!done->load(std::memory_order_acquire))
        cooperativeSleep(kOffLoopStepMs);
}

// Checks run from cheap to costly: manifest, total size, then each artifact's fields, copy and
// digest. On false the error text is set and the job may be half filled, with some artifacts
// already on disk; the caller removes the staging folder and drops the job.
bool RyLaunchController::prepareDeployJob_(const RyHttpRequest& request, DeployJob& job, RyString& error)
{
    job = DeployJob();
    error = RyString();
    // Taken before any check, so a refused request uses up its number too and the next job does
    // not get the same one.
    const std::uint64_t sequence = deploySequence++;
    job.id = RyLaunchDeploy::makeDeployJobId(sequence);
    job.status = RyString("queued");
    job.phase = RyString("queued");
    const RyString deployRoot = joinRelativePath(baseDir, RyString("_runlogs/_deploy"));
    // Set before the first possible failure, so the caller knows which folder to remove whichever
    // check refuses the request.
    job.stagingDir = joinRelativePath(deployRoot, sanitizeFileToken(job.id));

    const RyHttpMultipartPart* manifestPart = findPart(request, RyString("manifest"));
    if (manifestPart == nullptr) {
        error = RyString("missing multipart part: manifest");
        return false;
    }
    // Read whole and parsed in memory: bounded, unlike an artifact part.
    const std::uint64_t manifestSize =
        manifestPart->storedOnDisk ? manifestPart->size : static_cast<std::uint64_t>(manifestPart->data.size());
    // The size the part reports is tested first, so an oversized manifest is refused before it is
    // loaded into memory.
    if (manifestSize > kMaxManifestBytes) {
        error = RyString("invalid manifest JSON: manifest part exceeds " + std::to_string(kMaxManifestBytes) +
                         " bytes");
        return false;
    }
    RyByteArray manifestBytes;
    if (manifestPart->storedOnDisk) {
        if (!RyLaunchFiles::readWholeFile(manifestPart->tempFilePath, manifestBytes, &error))
            return false;
        // Tested again on the bytes really read: the first test relied on the size recorded for
        // the part, not on the file itself.
        if (static_cast<std::uint64_t>(manifestBytes.size()) > kMaxManifestBytes) {
            error = RyString("invalid manifest JSON: manifest part exceeds " + std::to_string(kMaxManifestBytes) +
                             " bytes");
            return false;
        }
    } else {
        manifestBytes = manifestPart->data;
    }
    RyJsonDocument document;
    RyString parseError;
    const bool parsed =
        document.parse(RyString(std::string(manifestBytes.data(), manifestBytes.size())), parseError,
                       RyJsonQuotedText::Typed);
    if (!parsed || !document.root().isObject()) {
        error = RyString("invalid manifest JSON: " + parseError.toStdString());
        return false;
    }
    const RyJsonObject manifest = document.root().toObject();
    const std::string version = fieldText(manifest, "formatVersion").toStdString();
    // The text form is compared, so "1" and "v1" are accepted. An absent key gives empty text and
    // is refused here as well.
    if (version != "1" && version != "v1") {
        error = RyString("manifest formatVersion must be 1");
        return false;
    }
    // The type is settled here because desiredState is converted to an object further down without
    // another test.
    if (!manifest.contains("desiredState") || !manifest.at("desiredState").isObject()) {
        error = RyString("manifest missing desiredState object");
        return false;
    }
    // Leaving the key out is allowed and means a deployment without uploads; only a present value
    // of another type is refused.
    if (manifest.contains("artifacts") && !manifest.at("artifacts").isArray()) {
        error = RyString("manifest field 'artifacts' must be an array");
        return false;
    }
    job.deploymentId = fieldText(manifest, "deploymentId");
    job.desiredState = manifest.at("desiredState").toObject();

    // Uploaded programs wait here: private to the launcher's user.
    if (!ry::plat::ensurePrivateDirectory(deployRoot.toStdString()) ||
        !ry::plat::ensurePrivateDirectory(job.stagingDir.toStdString()) ||
        !ry::plat::ensurePrivateDirectory(joinRelativePath(job.stagingDir, RyString("uploads")).toStdString())) {
        error = RyString("failed to create deploy staging directory: " + job.stagingDir.toStdString());
        return false;
    }

    const RyJsonArray entries = manifest.contains("artifacts") ? manifest.at("artifacts").toArray() : RyJsonArray();
    // One part named by many entries is staged once per entry: the sum is
    // what would reach the disk, refused before a byte is written.
    std::uint64_t stagedBytes = 0;
    // A 10 MiB part named by three entries counts as 30 MiB. Entries that are not objects or name
    // a missing part add nothing here; the staging loop below refuses them with their own message.
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (!entries.at(index).isObject())
            continue;
        const RyHttpMultipartPart* part = findPart(request, fieldText(entries.at(index).toObject(), "partName"));
        if (part != nullptr)
            stagedBytes += part->storedOnDisk ? part->size : static_cast<std::uint64_t>(part->data.size());
    }
    if (stagedBytes > kMaxStagedBytes) {
        error = RyString("artifact staging exceeds " + std::to_string(kMaxStagedBytes) + " bytes");
        return false;
    }
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (!entries.at(index).isObject()) {
            error = RyString("every manifest artifact must be an object");
            return false;
        }
        const RyJsonObject entry = entries.at(index).toObject();
        DeployArtifact artifact;
        artifact.partName = fieldText(entry, "partName");
        artifact.ownerKey = fieldText(entry, "ownerKey");
        artifact.relativePath = fieldText(entry, "relativePath");
        artifact.sha256 = fieldText(entry, "sha256");
        // All four are needed later: the part to read, the owner and path that say where the file
        // belongs, and the digest to verify it. A missing key and an empty value are treated
        // alike, as fieldText gives empty text for both.
        if (artifact.partName.isEmpty() || artifact.ownerKey.isEmpty() || artifact.relativePath.isEmpty() ||
            artifact.sha256.isEmpty()) {
            error = RyString("artifact entries require partName, ownerKey, relativePath and sha256");
            return false;
        }
        if (!RyLaunchDeploy::isSha256Hex(artifact.sha256)) {
            error = RyString("invalid artifact sha256 for part " + artifact.partName.toStdString());
            return false;
        }
        // The path comes from the client and travels on with the job to the application step, so
        // it is checked before anything is staged for this entry. The staged file name below does
        // not use it.
        if (!RyLaunchDeploy::isSafeRelativePath(artifact.relativePath)) {
            error = RyString("unsafe artifact relativePath: " + artifact.relativePath.toStdString());
            return false;
        }
        const RyHttpMultipartPart* part = findPart(request, artifact.partName);
        if (part == nullptr) {
            error = RyString("missing multipart part referenced by manifest: " + artifact.partName.toStdString());
            return false;
        }
        // The client's file name is optional; the part name stands in for it.
        const RyString name = part->filename.isEmpty() ? part->name : part->filename;
        // The index keeps entries apart that share a name: two entries for app.bin become
        // uploads/0_app.bin and uploads/1_app.bin, if the sanitizer leaves the name as it is.
        // Without it the second copy would land on the first.
        artifact.stagedPath = joinRelativePath(
            job.stagingDir,
            RyString("uploads/" + std::to_string(index) + "_" + sanitizeFileToken(name).toStdString()));

        // Copy and digest off the loop: a large upload must not stop
        // supervision, the log stream or other requests.
        bool copied = false;
        RyString copyError;
        RyString digest;
        // The lambda writes copied, copyError and digest by reference. That works because
        // runOffLoop_ does not return before the lambda has ended.
        runOffLoop_([&] {
            // A spooled part on the staging folder's file system is staged
            // as a second name of its file: the same bytes, none copied (the
            // session only removes its own name when the exchange ends).
            if (part->storedOnDisk)
                copied = ry::plat::hardLink(part->tempFilePath.toStdString(), artifact.stagedPath.toStdString()) ==
                             0 ||
                         RyLaunchFiles::copyFileCreatingDirs(part->tempFilePath, artifact.stagedPath, &copyError);
            else
                copied = RyLaunchFiles::writeBytesToFile(artifact.stagedPath, part->data, &copyError);
            // The digest is taken from the staged file, not from the upload, so it covers the
            // bytes the deployment will use, including any error made while copying.
            if (copied)
                digest = RyLaunchDeploy::sha256HexOfFileOrEmpty(artifact.stagedPath);
        });
        if (!copied) {
            error = copyError;
            return false;
        }
        // An empty digest means the staged file could not be hashed. It is told apart from a
        // mismatch, which would wrongly blame the uploaded content.
        if (digest.isEmpty()) {
            error = RyString("failed to checksum staged artifact: " + artifact.partName.toStdString());
            return false;
        }
        // Both sides are folded first, so a manifest that writes its digest in capitals still
        // matches.
        if (lowered(digest.toStdString()) != lowered(artifact.sha256.toStdString())) {
            error = RyString("sha256 mismatch for part: " + artifact.partName.toStdString());
            return false;
        }
        // Added only after the digest matched, so each entry in job.artifacts names a verified
        // staged file.
        job.artifacts.push_back(std::move(artifact));
    }
    return true;
}

// Accepts a deployment in two stages: everything that can be refused is checked and staged before
// the answer, then the job runs from a later timer callback. A 202 therefore means the uploads are
// complete and verified, not that the desired state has been applied.
void RyLaunchController::deployPostRoute_(RyHttpContext& context)
{
    if (!requireConfigFile_(context))
        return;
    // Nothing waits between this test and setting the flag below, so two requests on the loop
    // cannot both get past it.
    if (mutationInProgress) {
        answerDeployError(context, 409, RyString("another mutation is already running"));
        return;
    }
    if (context.request == nullptr || !context.request->multipart) {
        answerDeployError(context, 400, RyString("multipart/form-data is required"));
        return;
    }
    // Preparation parks this fiber while files are copied and hashed; a
    // second mutation arriving meanwhile must already see the flag.
    mutationInProgress = true;
    DeployJob job;
    RyString error;
    if (!prepareDeployJob_(*context.request, job, error)) {
        // The flag is still set during this wait, so no other deployment starts until the
        // leftovers are gone. The job was never put in the table, so its id cannot be queried.
        if (!job.stagingDir.isEmpty())
            runOffLoop_([&job] { (void)RyDirPlatform::instance().removeRecursively(job.stagingDir); });
        mutationInProgress = false;
        answerDeployError(context, 400, error);
        return;
    }
    // Copied out first, because the job is moved into the table on the next line and its id may
    // not be read after that.
    const RyString jobId = job.id;
    deployJobs[jobId] = std::move(job);
    RyJsonObject answer;
    answer.insert(RyString("jobId"), RyJsonValue(jobId));
    answer.insert(RyString("ok"), RyJsonValue(true));
    answer.insert(RyString("phase"), RyJsonValue(RyString("queued")));
    answer.insert(RyString("status"), RyJsonValue(RyString("queued")));
    RyHttpResponse::setJson(context, RyJsonValue(answer), 202);
    // The flag stays set on purpose: from here runDeployJob_ owns it and clears it on each of its
    // ways out. The callback carries the id rather than a reference, and finds the job in the
    // table when it runs.
    RyTimer::singleShot(0, makeGuardedCallback(RyPointer<RyLaunchController>(this),
                                               std::function<void()>([this, jobId] { runDeployJob_(jobId); })));
}

// Reports a job as the table holds it at this moment. A client polls it and sees the status go
// from queued to running and end as succeeded or failed.
void RyLaunchController::deployGetRoute_(RyHttpContext& context) const
{
    const RyString jobId = context.pathParam(RyString("jobId"));
    // A missing id is treated like an unknown one and gets the same 404.
    const auto found = jobId.isEmpty() ? deployJobs.end() : deployJobs.find(jobId);
    if (found == deployJobs.end()) {
        answerDeployError(context, 404, RyString("deploy job not found"));
        return;
    }
    RyHttpResponse::setJson(context, RyJsonValue(RyLaunchDeploy::deployJobToJson(found->second)), 200);
}

// Runs one accepted job: marks it running, applies the desired state, removes the staging folder,
// publishes the outcome and frees the launcher for the next mutation. The order matters, as the
// staged files must outlive the application, and the flag must be cleared last.
void RyLaunchController::runDeployJob_(const RyString& jobId)
{
    auto found = deployJobs.find(jobId);
    if (found == deployJobs.end()) {
        // Without this the flag would stay set and later deployments would be answered with 409.
        mutationInProgress = false;
        return;
    }
    found->second.status = RyString("running");
    found->second.phase = RyString("starting");
    // The log stream is where an operator watches a deploy: its start and
    // its outcome stand between the units' own lines.
    RY_LOG_DEBUG("") << "[launcher] deploy " << jobId << " running";
    // Copies, not references into the table: the application waits while other requests run, and
    // its input must not depend on the table entry.
    const RyJsonObject requested = found->second.desiredState;
    const std::vector<DeployArtifact> artifacts = found->second.artifacts;

    ApplyReport report;
    RyString error;
    std::int32_t status = 500;
    const bool applied = applyDesiredState_(requested, artifacts, report, error, status, jobId);

    // Unlinking hundreds of MiB takes the file system a while: off the
    // loop, and before the outcome is published, so a finished job never
    // has its staging folder left.
    found = deployJobs.find(jobId);
    const RyString stagingDir = found != deployJobs.end() ? found->second.stagingDir : RyString();
    if (!stagingDir.isEmpty())
        runOffLoop_([&stagingDir] { (void)RyDirPlatform::instance().removeRecursively(stagingDir); });

    // The table is never pruned, but re-find it anyway: the application
    // waited and other requests ran meanwhile.
    found = deployJobs.find(jobId);
    if (found != deployJobs.end()) {
        DeployJob& job = found->second;
        // Filled in for failed jobs too, so a client can see what was touched before the error.
        job.impactedUnits = report.impactedUnits;
        job.replacedFiles = report.replacedFiles;
        job.skippedFiles = report.skippedFiles;
        if (applied) {
            job.status = RyString("succeeded");
            job.phase = RyString("completed");
            RY_LOG_DEBUG("") << "[launcher] deploy " << jobId << " succeeded";
        } else {
            RY_LOG_WARNING("") << "[launcher] deploy " << jobId << " failed: " << error;
            // An application that fails without a message adds no blank entry; the failed status
            // alone tells the client.
            if (!error.isEmpty())
                job.errors.append(error);
            job.status = RyString("failed");
            job.phase = RyString("failed");
        }
    }
    // Cleared after the outcome is stored and with no wait in between, so a deployment accepted
    // next finds this job already finished.
    mutationInProgress = false;
}
