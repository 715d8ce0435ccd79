/*
 * Builds a document's root from a value, text or bytes, and reads it back by path or as a
 * container. Bytes go through the text form, which parses into a fresh document and drops the
 * error text. A path lookup that succeeds answers a reference into the tree itself, so writing
 * through it changes the document, while the container getters answer copies.
 */
#include "core/types/RyJsonDocument.h"

#include "core/base/RyLogStream.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"

#include <memory>

namespace {

constexpr const char* kJsonDocumentLogCategory = "ry.core.types.ryjsondocument";

// The function names are part of the log lines' context, which rules and
// tools match on.
#define RY_JSON_DOCUMENT_ERROR(function)                                                   \
    if (!::isLogEnabled(kJsonDocumentLogCategory, RyLogLevel::Error)) {                                 \
    } else                                                                                 \
        ::RyLogStream(::RyLogContext{__FILE__, __LINE__, function, RyLogLevel::Error, kJsonDocumentLogCategory})

}  // namespace

RyJsonDocument::RyJsonDocument(const RyJsonObject& object) : root_(object) {}

RyJsonDocument::RyJsonDocument(const RyJsonValue& root) : root_(root) {}

RyJsonDocument::RyJsonDocument(RyJsonValue&& root) noexcept : root_(std::move(root)) {}

RyJsonDocument RyJsonDocument::fromJson(const RyString& text, const RyString& key)
{
    RyJsonDocument document;
    RyString error;
    // The result needs no check: "[1" leaves a Null root, "[1] x" fails too but keeps the array.
    document.parse(text, error, key);
    return document;
}

RyJsonDocument RyJsonDocument::fromJsonBytes(const RyByteArray& bytes)
{
    const RyString text = bytes.isNull() || bytes.size() == 0 ? RyString() : RyString(bytes);
    return fromJson(text);
}

RyString RyJsonDocument::withoutExcerpt(const RyString& error)
{
    const std::string& text = error.toStdString();
    // The first match is the right one: the excerpt is raw input and may hold the same marker
    // again, so a search from the end could leave part of it in.
    const std::size_t cut = text.find(" near \"");
    return cut == std::string::npos ? error : RyString(text.substr(0, cut));
}

RyJsonValue& RyJsonDocument::find(const RyString& path, bool create)
{
    static RyJsonValue notAnObject;
    static RyJsonValue missingKey;

    RyString slashed = path;
    slashed.replace(RyString("\\"), RyString("/"));
    RyJsonValue* current = &root_;
    for (const RyString& segment : slashed.split('/')) {
        // Tested only when a segment is still to come, so the last value keeps its type. With
        // create, "a/b" on {"a":1} drops the 1 and gives {"a":{"b":{}}}.
        if (current->type_ != RyJsonValue::Object) {
            if (!create) {
                RY_JSON_DOCUMENT_ERROR("RyJsonDocument::find")
                    << "Path not found: '" << segment << "' - Current value is not an object.";
                return notAnObject;
            }
            *current = RyJsonValue(std::make_shared<RyJsonObject>());
        } else if (!current->object_) {
            // An Object without a container gets an empty one even when create is false, since
            // members is dereferenced below.
            current->object_ = std::make_shared<RyJsonObject>();
        }
        RyJsonObject& members = *current->object_;
        auto found = members.find(segment);
        if (found == members.end()) {
            if (!create) {
                RY_JSON_DOCUMENT_ERROR("RyJsonDocument::find")
                    << "Path not found: '" << segment << "' - Key does not exist.";
                return missingKey;
            }
            RyJsonValue& added = members[segment];
            added = RyJsonValue(std::make_shared<RyJsonObject>());
            current = &added;
            continue;
        }
        current = &*found;
    }
    return *current;
}

// An empty result alone does not tell an empty object from a wrong root type; isObject() does.
RyJsonObject RyJsonDocument::object() const
{
    if (root_.isObject())
        return root_.toObject();
    RY_JSON_DOCUMENT_ERROR("RyJsonDocument::object") << "Root is not a JSON object.";
    return RyJsonObject();
}

RyJsonArray RyJsonDocument::array() const
{
    if (root_.isArray())
        return root_.toArray();
    // A Null root left by a failed parse ends up here too.
    RY_JSON_DOCUMENT_ERROR("RyJsonDocument::array") << "Root is not a JSON array.";
    return RyJsonArray();
}
