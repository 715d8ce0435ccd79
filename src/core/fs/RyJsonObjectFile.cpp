/*
 * Parses the file's whole text and assigns `out` only after the read, the parse and the object
 * test have all passed, so a caller's earlier value survives a failure.
 */
#include "core/fs/RyJsonObjectFile.h"

#include "core/platform/fs/FileOps.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonValue.h"

#include <string>
#include <utility>

bool readJsonObjectFile(const RyString& path, RyJsonValue& out)
{
    std::string bytes;
    if (!ry::plat::readWholeFile(path.view(), bytes))
        return false;
    const RyString text(std::move(bytes));
    RyJsonDocument document;
    RyString error;
    if (!document.parse(text, error) || document.root().type() != RyJsonValue::Object)
        return false;
    out = document.root();
    return true;
}
