// JSON text in and out for tests that compare documents as text.
#pragma once

#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <gtest/gtest.h>

#include <string>

namespace ry::test {

// The document's root; a parse error fails the calling test and names the text.
inline RyJsonValue parsed(const std::string& text)
{
    RyJsonDocument document;
    RyString error;
    EXPECT_TRUE(document.parse(RyString(text), error)) << text << ": " << error.toStdString();
    return document.root();
}

// The root of `text`, which must be an object.
inline RyJsonObject parsedObject(const std::string& text)
{
    return parsed(text).toObject();
}

// The value as one line of JSON.
inline std::string compact(const RyJsonValue& value)
{
    return RyJsonDocument(value).toJson(0).toStdString();
}

// `depth` objects nested around `leaf`: {"k": {"k": ... leaf ...}}.
inline std::string nested(int depth, const std::string& leaf)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "{\"k\": ";
    text += leaf;
    for (int i = 0; i < depth; ++i)
        text += "}";
    return text;
}

}  // namespace ry::test
