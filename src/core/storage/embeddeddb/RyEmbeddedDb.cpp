#include "core/storage/embeddeddb/RyEmbeddedDb.h"

// The open side fills the options and the directory paths; until then a
// store object writes nothing.
RyEmbeddedDb::RyEmbeddedDb() = default;

RyEmbeddedDb::~RyEmbeddedDb() = default;
