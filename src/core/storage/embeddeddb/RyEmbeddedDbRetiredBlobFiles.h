// Blob files a collection replaced while reads may still be using them:
// every read view published before the collection's commit holds this list,
// and the files go when the last of those views is let go. Tables need no
// such care (a mapping outlives its file's name); blob values are read
// through the file's name.
#pragma once

#include "core/types/RyString.h"

#include <vector>

namespace ryEmbeddedDbDetail {

class RetiredBlobFiles_ {
public:
    RetiredBlobFiles_() = default;
    RetiredBlobFiles_(const RetiredBlobFiles_&) = delete;
    RetiredBlobFiles_& operator=(const RetiredBlobFiles_&) = delete;
    // Deletes every retired file (the step hook sees "file.deleted" for
    // each); a failed deletion leaves the file to the next collection.
    ~RetiredBlobFiles_();

    // storeMutex held, by a collection that holds this list itself, after
    // its durable commit: `paths` go once every holder is gone.
    void retire(std::vector<RyString> paths);

private:
    std::vector<RyString> paths_;
};

}  // namespace ryEmbeddedDbDetail
