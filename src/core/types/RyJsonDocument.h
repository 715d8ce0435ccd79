// A JSON document: one root RyJsonValue.
//
// A new document's root is Null; a document built from a RyJsonObject holds an
// Object copy of it. A document is a value: copies are independent, const use
// from several threads is safe, mutation needs one owner.
#pragma once

#include "core/types/RyJsonValue.h"

class RyJsonObject;

class RyJsonDocument {
public:
    // Root Null.
    RyJsonDocument() = default;
    // Root an Object holding a deep copy of object.
    explicit RyJsonDocument(const RyJsonObject& object);
    // Root a deep copy of root.
    explicit RyJsonDocument(const RyJsonValue& root);

    RyJsonDocument(const RyJsonDocument&) = default;
    RyJsonDocument& operator=(const RyJsonDocument&) = default;
    RyJsonDocument(RyJsonDocument&&) noexcept = default;
    RyJsonDocument& operator=(RyJsonDocument&&) noexcept = default;

    const RyJsonValue& root() const noexcept { return root_; }
    // Replaces the root with a deep copy of value.
    void setRoot(const RyJsonValue& value) { root_ = value; }

    bool isNull() const noexcept { return root_.isNull(); }
    bool isObject() const noexcept { return root_.isObject(); }
    bool isArray() const noexcept { return root_.isArray(); }

private:
    RyJsonValue root_;
};
