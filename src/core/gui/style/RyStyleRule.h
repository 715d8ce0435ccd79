// RyStyleRule: one selector of a style-sheet block with its declarations.
//
// A value: copies are independent (the property map included; copies share
// it until one of them changes it, so merging sheets copies no map). Class and
// object names and values keep their case and are compared exactly;
// property names are stored in lower case by the sheet that fills the rule.
// The built-in tag marks a rule parsed from a widget class's own default
// text; it changes no lookup result and survives copies and merges.
//
// Plain value; any thread, one owner for changes.
#pragma once

#include "core/gui/style/RyStyleValues.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <memory>
#include <string_view>

class RyStyleRule {
public:
    RyStyleRule() = default;

    // Stores one declaration: "background" as "background-color"; "border"
    // and the four "border-<side>" names expanded into their -width, -style
    // and -color parts (expandBorder, expandBorderSide); any other name as
    // given, overwriting. The caller trims and lower-cases the name.
    void setProperty(const RyString& name, const RyString& value);
    // Every property of `other` copied here, overwriting.
    void mergeProperties(const RyStyleRule& other);
    // The border shorthands on this rule's properties.
    void expandBorder(std::string_view value);
    void expandBorderSide(std::string_view name, std::string_view value);

    // True when the object name is empty or equal to `objectName`, and the
    // class name is empty, "*" or one of `classNames` (exact comparisons).
    bool matches(const RyList<RyString>& classNames, const RyString& objectName) const;

    // 10000 with an object name; with a class name other than "" and "*":
    // + 100 + (n - i) where i is the first entry of `aliases` (n entries)
    // equal to the class name, both in normalizeStyleClassName form, or +
    // 100 alone without such an entry; + 10 per state bit. The alias list is
    // most derived first, so a derived class outranks its base.
    std::int32_t specificity(const RyList<RyString>& aliases) const;

    bool hasProperty(const RyString& name) const { return property(name) != nullptr; }
    // The value stored under `name`, or null.
    const RyString* property(const RyString& name) const;
    // Every property, ordered by name.
    const RyStyleProperties& properties() const noexcept;

    RyString selectorText;
    RyString className;
    RyString objectName;
    std::int32_t states = 0;
    std::int32_t order = 0;
    bool builtIn = false;

private:
    // The map to change, unshared first.
    RyStyleProperties& writableProperties_();

    // Shared by copies; changed only through writableProperties_.
    std::shared_ptr<RyStyleProperties> properties_;
};
