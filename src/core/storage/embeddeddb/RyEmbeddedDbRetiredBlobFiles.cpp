/*
 * Gathers paths through retire() and unlinks them in the destructor, so the list's lifetime
 * decides when the files go.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbRetiredBlobFiles.h"

#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"

#include <utility>

namespace ryEmbeddedDbDetail {

RetiredBlobFiles_::~RetiredBlobFiles_()
{
    // A failed unlink reports no step and does not stop the loop.
    for (const RyString& path : paths_)
        if (fileSystem().unlink(path.view()) == 0)
            reachStep("file.deleted", path);
}

void RetiredBlobFiles_::retire(std::vector<RyString> paths)
{
    for (RyString& path : paths)
        paths_.push_back(std::move(path));
}

}  // namespace ryEmbeddedDbDetail
