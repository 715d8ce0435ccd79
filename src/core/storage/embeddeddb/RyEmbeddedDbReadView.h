// What a read needs of the table set, published whole by every change of it:
// a read copies the pointer under storeMutex and then reads without the lock
// from tables and blob files that stay while it holds the view.
#pragma once

#include "core/storage/embeddeddb/RyEmbeddedDbRetiredBlobFiles.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"
#include "core/types/RyString.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace ryEmbeddedDbDetail {

struct ReadView_ {
    // Lower level first, newer first within a level.
    std::vector<std::shared_ptr<TableHandle_>> primaryReadOrder;
    std::unordered_map<RyString, std::vector<std::shared_ptr<TableHandle_>>> indexReadOrder;
    RyString blobDir;
    // The blob files the tables above may refer to outlive the view.
    std::shared_ptr<RetiredBlobFiles_> blobFiles;
};

}  // namespace ryEmbeddedDbDetail
