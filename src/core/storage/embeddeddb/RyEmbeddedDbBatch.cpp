/*
 * Appends each put or remove to one list in call order; repeated keys stay as separate operations.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbBatch.h"

void RyEmbeddedDbBatch::put(const RyByteArray& key, const RyByteArray& value, const IndexKeys& indexKeys)
{
    operations_.push_back(Operation{Operation::Type::Put, key, value, indexKeys});
}

void RyEmbeddedDbBatch::remove(const RyByteArray& key)
{
    operations_.push_back(Operation{Operation::Type::Remove, key, RyByteArray(), {}});
}
